#include "render/request_chains.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "render/access_file.h"
#include "render/challenge_pages.h"
#include "render/item_records.h"
#include "render/item_rows.h"
#include "store/settings.h"
#include "store/site_items.h"
#include "store/site_tables.h"
#include "util/json.h"
#include "util/log.h"
#include "util/strings.h"

namespace qv {
namespace {

// --- item records -----------------------------------------------------------

struct RulesValue {
  std::string Name;
  int64_t Or = 0;
  int64_t Revers = 0;
  std::map<std::string, std::string> Value;
  static constexpr auto Fields() {
    using R = RulesValue;
    return std::tuple{json::Field("Name", &R::Name), json::Field("Or", &R::Or),
                      json::Field("Revers", &R::Revers), json::Field("Value", &R::Value)};
  }
};

struct AdvancedValue {
  int64_t Jump_type = 0;
  std::vector<RulesValue> Rules;
  static constexpr auto Fields() {
    using R = AdvancedValue;
    return std::tuple{json::Field("Jump_type", &R::Jump_type), json::Field("Rules", &R::Rules)};
  }
};

struct redirectValue {
  std::string Host;
  std::string Target;
  int64_t Code = 0;
  static constexpr auto Fields() {
    using R = redirectValue;
    return std::tuple{json::Field("Host", &R::Host), json::Field("Target", &R::Target),
                      json::Field("Code", &R::Code)};
  }
};

struct AntiReferer {
  std::string Target;
  std::string Referer;
  bool IsBlack = false;
  static constexpr auto Fields() {
    using R = AntiReferer;
    return std::tuple{json::Field("Target", &R::Target), json::Field("Referer", &R::Referer),
                      json::Field("IsBlack", &R::IsBlack)};
  }
};

struct blackUrlValue {
  std::string Meth;
  std::string Url;
  static constexpr auto Fields() {
    using R = blackUrlValue;
    return std::tuple{json::Field("Meth", &R::Meth), json::Field("Url", &R::Url)};
  }
};

struct FlowLimit {
  std::string Model;
  std::string Url;
  int64_t Speed = 0;  // KiB per second
  static constexpr auto Fields() {
    using R = FlowLimit;
    return std::tuple{json::Field("Model", &R::Model), json::Field("Url", &R::Url),
                      json::Field("Speed", &R::Speed)};
  }
};

struct UploadFileValue {
  std::string File;  // comma-separated extensions
  static constexpr auto Fields() { return std::tuple{json::Field("File", &UploadFileValue::File)}; }
};

struct ParamValue {
  std::string Param;
  static constexpr auto Fields() { return std::tuple{json::Field("Param", &ParamValue::Param)}; }
};

struct onlineValue {
  std::string Url;  // one pattern per line
  int64_t Type = 0;
  static constexpr auto Fields() {
    using R = onlineValue;
    return std::tuple{json::Field("Url", &R::Url), json::Field("Type", &R::Type)};
  }
};

struct RtmpValue {
  int64_t Type = 0;
  std::string Url;
  std::string Rtmp;
  static constexpr auto Fields() {
    using R = RtmpValue;
    return std::tuple{json::Field("Type", &R::Type), json::Field("Url", &R::Url),
                      json::Field("Rtmp", &R::Rtmp)};
  }
};

struct VhostConfigPlaceBlackWhite {
  std::string Url;
  std::string Place;  // regions separated by "|"
  std::string Stance;
  static constexpr auto Fields() {
    using R = VhostConfigPlaceBlackWhite;
    return std::tuple{json::Field("Url", &R::Url), json::Field("Place", &R::Place),
                      json::Field("Stance", &R::Stance)};
  }
};

struct SdkSignKey {
  std::string SignKey;
  static constexpr auto Fields() {
    return std::tuple{json::Field("SignKey", &SdkSignKey::SignKey)};
  }
};

// --- firewall table ---------------------------------------------------------

std::string buildPlaceBlackWhiteChain(Db& db, const std::string& vhost) {
  return EachRow(db, vhost, "place_black_white", [](const std::string& value, int64_t) {
    auto rule = DecodeRow<VhostConfigPlaceBlackWhite>(value);
    if (!rule || rule->Place.empty()) return std::string();
    std::string out = "\t\t<chain action='deny'>\n";
    if (!rule->Url.empty()) {
      out += fmt::sprintf("\t\t\t<acl_url  nc='1'><![CDATA[%s]]></acl_url>\n", rule->Url);
    }
    const char* map_format =
        rule->Stance == "black"
            ? "\t\t\t<acl_header_map name='%s'  icase='1' split='|'>%s</acl_header_map>\n"
            : "\t\t\t<acl_header_map name='%s'  revers='1'  icase='1' split='|'>%s"
              "</acl_header_map>\n";
    out += fmt::sprintf(map_format, "_geo", rule->Place);
    return out + "\t\t</chain>\n";
  });
}

std::string getStaticBlackIpChain(Db& db, const std::string& vhost) {
  return EachRow(db, vhost, "blackip", [](const std::string& value, int64_t) {
    return "\t\t\t<chain  action='deny' >\n\t\t\t\t<acl_srcs  split='|'>" + value +
           "</acl_srcs>\n\t\t\t</chain>\n";
  });
}

std::string getDynamicBlackChain(Db& db, const std::string& vhost) {
  Result<std::string> value = ItemValue(db, vhost, "ipfrequency");
  if (!value.ok()) return {};
  auto rate = DecodeRow<iprateValue>(*value, "iprate value unmarshal error [%s]\n");
  if (!rate) return {};
  const char* rate_format =
      rate->Type != 0 ? "\t\t\t\t<acl_ip_url_rate request='%d' second='%d'></acl_ip_url_rate>\n"
                      : "\t\t\t\t<acl_ip_rate request='%d' second='%d'></acl_ip_rate>\n";
  return "\t\t\t<chain  action='deny' name='ipfrequency'>\n" +
         fmt::sprintf("\t\t\t\t<mark_check_black_list  time_out='%d'></mark_check_black_list>\n",
                      rate->Exist_second) +
         "\t\t\t</chain>\n\t\t\t<chain action='deny'>\n" +
         fmt::sprintf(rate_format, rate->Time, rate->Second) +
         "\t\t\t\t<mark_black_list  ></mark_black_list>\n\t\t\t</chain>\n";
}

// The anti-CC settings; an error when unset or undecodable.
Result<AnticcValue> getAnticcConfig(Db& db, const std::string& vhost) {
  Result<std::string> value = ItemValue(db, vhost, "anticc");
  if (!value.ok()) return value.status();
  AnticcValue anticc;
  Status status = json::Decode(*value, anticc);
  if (!status.ok()) return status;
  return anticc;
}

// The page the web server answers a challenged request with.
std::string ChallengePage(const AnticcValue& anticc) {
  switch (anticc.Model) {
    case 1:
      return std::string(kCaptchaPage);
    case 2:
      return std::string(kScriptPage);
    case 3:
    case 4:
      return anticc.Custom;
    default:
      return std::string(kRedirectPage);
  }
}

std::string getAnticcChain(Db& db, const std::string& vhost) {
  Result<AnticcValue> anticc = getAnticcConfig(db, vhost);
  if (!anticc.ok()) return {};
  return "\t\t\t<chain action='continue' name='anticc'>\n\t\t\t\t<mark_anti_cc request='" +
         anticc->Request + "' second='" + anticc->Second + "' wl='1' fix_url='1'><![CDATA[" +
         ChallengePage(*anticc) + "]]></mark_anti_cc>\r\n\t\t\t</chain>\n";
}

// --- advanced rules ---------------------------------------------------------

// How one advanced rule is written: the format takes the or-mark, the
// negation mark and then the members named in `members`, in that order.
struct RuleFormat {
  std::string_view name;
  const char* format;
  std::vector<const char*> members;
};

const std::vector<RuleFormat>& RuleFormats() {
  static const std::vector<RuleFormat> formats = {
      {"url", "\t\t\t\t<acl_url %s%s nc='1'><![CDATA[%s]]></acl_url>\n", {"url"}},
      {"host",
       "\t\t\t\t<mark_host   %s%s host='%s' port='%s' proxy='1' life_time='%s'></mark_host>\n",
       {"host", "port", "life_time"}},
      {"meth", "\t\t\t\t<acl_meth %s%s>%s</acl_meth>\n", {"val"}},
      {"srcs", "\t\t\t\t<acl_srcs  %s%s split='\n'>%s</acl_srcs>\n", {"val"}},
      {"referer",
       "\t\t\t\t<acl_header %s%s header='Referer' regex='1'><![CDATA[%s]]></acl_header>\n",
       {"val"}},
      {"user-agent",
       "\t\t\t\t<acl_header %s%s header='User-Agent' regex='1'><![CDATA[%s]]></acl_header>\n",
       {"val"}},
      {"cc-white-url", "\t\t\t\t<acl_url  %s%s  nc='1'><![CDATA[%s]]></acl_url>\n", {"url"}},
      {"header_mapper",
       "\t\t\t\t<acl_header_map %s%s name='%s'  icase='1' split='|'>%s</acl_header_map>\n",
       {"name", "value"}},
      {"file_ext",
       "\t\t\t\t<acl_file_ext %s%s icase='1' split='|'>%s</acl_file_ext>\n",
       {"file_ext"}},
      {"path_sign",
       "\t\t\t\t<mark_path_sign  %s%s sign='%s' expire='%s' key='%s' %s></mark_path_sign>\n",
       {"sign", "expire", "key", "file"}},
      {"redirect",
       "\t\t\t\t<mark_url_rewrite  %s%s url='%s' dst='%s' nc='1' code='%s'></mark_url_rewrite>\n",
       {"host", "target", "code"}},
      {"rewrite",
       "\t\t\t\t<mark_url_rewrite  %s%s url='%s' dst='%s' nc='1' code='%s'></mark_url_rewrite>\n",
       {"host", "target", "code"}},
  };
  return formats;
}

std::string getChain(std::string_view name, const std::map<std::string, std::string>& value,
                     int64_t or_mark, int64_t revers) {
  for (const RuleFormat& rule : RuleFormats()) {
    if (rule.name != name) continue;
    std::string args[4];
    for (size_t i = 0; i < rule.members.size(); ++i) {
      auto member = value.find(rule.members[i]);
      if (member != value.end()) args[i] = member->second;
    }
    // The signature covers the whole file only when asked for exactly.
    if (name == "path_sign") args[3] = args[3] == "1" ? "file='1'" : "";
    return fmt::sprintf(rule.format, or_mark == 1 ? " or='1' " : "",
                        revers == 1 ? " revers='1' " : "", args[0], args[1], args[2], args[3]);
  }
  return {};
}

std::string AdvancedChain(const std::string& value, int64_t) {
  auto advanced = DecodeRow<AdvancedValue>(value, "advance json unmarshal error,err= %s\n");
  if (!advanced || advanced->Rules.empty()) return {};
  const char* action = advanced->Jump_type == 1   ? "deny"
                       : advanced->Jump_type == 7 ? "continue"
                                                  : "allow";
  std::string out = fmt::sprintf("\t\t\t<chain  action='%s'>\n", action);
  for (const RulesValue& rule : advanced->Rules) {
    out += getChain(rule.Name, rule.Value, rule.Or, rule.Revers);
  }
  return out + "\t\t\t</chain>\n";
}

// --- certificate validation -------------------------------------------------

std::string checkSsl(const std::string& value, const std::string& vhost, int64_t domain_id,
                     const std::string& domain) {
  auto info = DecodeRow<SslMasterInfo>(value, "sslmaster json unmarshal error,err=%s\n");
  if (!info || (info->Ssl_status != 2 && info->Ssl_status != 3)) return {};
  return fmt::sprintf(" \t\t\t<chain  action='allow' name='check_ssl[%d-%s]'>\n", domain_id,
                      domain) +
         "\t\t\t\t<acl_wide_host v='" + domain + "'></acl_wide_host>\n" +
         fmt::sprintf(
             "\t\t\t\t<mark_rewrite   prefix='/' path='%s' dst='/ssl?vh=%s&id=%d' internal='1' "
             "nc='0' qsa='1'></mark_rewrite>",
             info->Md5_value, vhost, domain_id) +
         "\t\t\t\t<mark_self_ip   ip='127.0.0.1'></mark_self_ip>"
         "\t\t\t\t<mark_host   host='127.0.0.1' port='3319' proxy='1' life_time='0'></mark_host>\n"
         "\t\t\t</chain>\n";
}

// --- white lists of the firewall jump -----------------------------------------

Result<std::string> getCcWhiteIp(Db& db, const std::string& vhost) {
  return ItemValue(db, vhost, "cc-white-ips");
}

// The live upstream the master assigned at login, kept in the settings.
std::string LiveUpstream(Db& db) {
  SettingMap settings;
  if (!getAllSetting(db, settings).ok()) return {};
  return settings["live_upstream"];
}

}  // namespace

std::string BuildWafTable(Db& db, const std::string& vhost) {
  std::string rules = buildPlaceBlackWhiteChain(db, vhost) + getStaticBlackIpChain(db, vhost) +
                      getDynamicBlackChain(db, vhost) + getAnticcChain(db, vhost);
  if (rules.empty()) return {};
  return "\t\t<table name='waf'>\n" + rules + "\t\t</table>\n";
}

std::string BuildWafJumpChain(Db& db, const std::string& vhost) {
  std::string out = "\t\t\t<chain action='table:waf'>\n";
  Result<std::string> white_ips = getCcWhiteIp(db, vhost);
  if (!white_ips.ok()) {
    Printf("get cc-white ips error,err= %s\n", white_ips.status().message());
  } else if (!white_ips->empty()) {
    out += "\t\t\t\t<acl_srcs revers='1' split='|'>" + *white_ips + "</acl_srcs>\n";
  }
  Result<std::string> white_urls = JoinRows(
      vhost_configs::GetByVhostAndName(db, vhost, "cc-white-url"),
      [](const std::string& url, int64_t) {
        return getChain("cc-white-url", {{"url", url}}, 0, 1);
      },
      [](const Status&) {});
  if (white_urls.ok()) {
    out += *white_urls;
  } else {
    Printf("get cc-white-urls error,err[%s]\n", white_urls.status().message());
  }
  return out + "\t\t\t</chain>\n";
}

std::string BuildSslMasterChains(Db& db, const std::string& vhost) {
  return EachRow(db, vhost, "sslmaster", [&](const std::string& value, int64_t id) {
    Result<DomainValue> domain = domains::GetByVhostAndId(db, vhost, id);
    if (!domain.ok()) {
      Printf("ssl master get domain err[%s]\n", domain.status().message());
      return std::string();
    }
    return checkSsl(value, vhost, id, domain->Domain);
  });
}

std::string BuildAdvancedChains(Db& db, const std::string& vhost, bool high_priority) {
  IdGroup group = high_priority ? IdGroup::kBelow100000 : IdGroup::kFrom100000;
  Result<std::string> text = JoinRows(vhost_configs::GetAdvancedByVhost(db, vhost, group),
                                      AdvancedChain, [](const Status&) {});
  return text.ok() ? *text : std::string();
}

std::string BuildRedirectChains(Db& db, const std::string& vhost) {
  return EachRow(db, vhost, "redirect", [](const std::string& value, int64_t id) {
    auto redirect = DecodeRow<redirectValue>(value);
    if (!redirect) return std::string();
    return fmt::sprintf("\t\t\t<chain action='continue' name='redirect[%d]'>\n", id) +
           "\t\t\t\t<mark_url_rewrite  url='" + redirect->Host + "' dst='" + redirect->Target +
           "' nc='1' code='" + std::to_string(redirect->Code) +
           "'></mark_url_rewrite>\n\t\t\t</chain>\n";
  });
}

std::string BuildAntiRefererChains(Db& db, const std::string& vhost) {
  return EachRow(db, vhost, "anti-referer", [](const std::string& value, int64_t id) {
    auto anti = DecodeRow<AntiReferer>(value);
    if (!anti) return std::string();
    std::string out = fmt::sprintf("\t\t\t<chain  action='deny' name='anti-referer[%d]'>\n", id);
    if (!anti->Target.empty()) {
      out += "\t\t\t\t<acl_url  nc='1'><![CDATA[" + anti->Target + "]]></acl_url>\n";
    }
    // A black list denies the listed referers, a white list all the others.
    out += std::string("\t\t\t\t<acl_referer  revers='") + (anti->IsBlack ? "0" : "1") +
           "' host='" + anti->Referer + "'></acl_referer>\n";
    return out + "\t\t\t</chain>\n";
  });
}

std::string BuildFlowLimitChains(Db& db, const std::string& vhost) {
  return EachRow(db, vhost, "flow-limit", [&](const std::string& value, int64_t id) {
    auto flow = DecodeRow<FlowLimit>(value);
    if (!flow) return std::string();
    std::string name = fmt::sprintf("sl-%s-%s-%d", vhost, flow->Model, id);
    // Wraps like the master's own arithmetic instead of overflowing.
    auto limit = static_cast<int64_t>(static_cast<uint64_t>(flow->Speed) * 1024);
    const char* mark_format =
        flow->Model == "ip"
            ? "\t\t\t\t<mark_ip_speed_limit name='%s'  speed_limit='%d'></mark_ip_speed_limit>\n"
        : flow->Model == "group"
            ? "\t\t\t\t<mark_gspeed_limit name='%s'  limit='%d'></mark_gspeed_limit>\n"
            : "\t\t\t\t<mark_speed_limit name='%s'  min_size='0' limit='%d'></mark_speed_limit>\n";
    std::string out = fmt::sprintf("\t\t\t<chain  action='continue' name='flow-limit[%d]'>\n", id);
    if (!flow->Url.empty()) {
      out += "\t\t\t\t<acl_url  nc='1'><![CDATA[" + flow->Url + "]]></acl_url>\n";
    }
    return out + fmt::sprintf(mark_format, name, limit) + "\t\t\t</chain>\n";
  });
}

std::string BuildUploadFileChain(Db& db, const std::string& vhost) {
  Result<std::string> value = ItemValue(db, vhost, "uploadfile");
  if (!value.ok() || value->empty()) return {};
  auto upload = DecodeRow<UploadFileValue>(*value, "uploadfile value unmarshal error [%s]\n");
  if (!upload) return {};
  std::string pattern = "\\.";
  std::string_view files = upload->File;
  while (!files.empty()) {
    size_t comma = files.find(',');
    std::string_view extension = files.substr(0, comma);
    if (!extension.empty()) pattern += fmt::format("({})|", extension);
    files = comma == std::string_view::npos ? std::string_view() : files.substr(comma + 1);
  }
  if (pattern.back() == '|') pattern.pop_back();
  return "\t\t\t<chain  action='deny' name='uploadfile'>\n \t\t\t\t<mark_post_file   filename='" +
         pattern + "$' icase='0'></mark_post_file>\n\t\t\t</chain>\n";
}

std::string BuildParamFilterChain(Db& db, const std::string& vhost) {
  Result<std::string> value = ItemValue(db, vhost, "param_filter");
  if (!value.ok() || value->empty()) return {};
  auto param = DecodeRow<ParamValue>(*value, "param_filter value unmarshal error [%s]\n");
  if (!param || param->Param != "1") return {};
  return "\t\t\t<chain  action='table:~waf' >\n\t\t\t</chain>\n";
}

std::string BuildAlwaysOnlineChain(Db& db, const std::string& vhost) {
  Result<std::string> value = ItemValue(db, vhost, "online");
  if (!value.ok()) return {};
  auto online = DecodeRow<onlineValue>(*value, "online unmarshal error [%s]\n");
  if (!online || online->Type == 0) return {};
  std::string out = "\t\t\t<chain action='continue'>\n";
  std::string_view urls = online->Url;
  while (true) {
    size_t line_feed = urls.find('\n');
    std::string_view url = TrimSpace(urls.substr(0, line_feed));
    if (!url.empty()) {
      out += fmt::format("\t\t\t\t<acl_url revers='1'  nc='1'><![CDATA[{}]]></acl_url>\n", url);
    }
    if (line_feed == std::string_view::npos) break;
    urls.remove_prefix(line_feed + 1);
  }
  return out + "\t\t\t\t<mark_flag  always_online='1' ></mark_flag>\n\t\t\t</chain>\n";
}

std::string BuildRtmpChains(Db& db, const std::string& vhost) {
  std::string live_upstream = LiveUpstream(db);
  return EachRow(db, vhost, "rtmp", [&](const std::string& value, int64_t) {
    auto rtmp = DecodeRow<RtmpValue>(value, "rtmp json unmarshal error,err= %s\n");
    if (!rtmp) return std::string();
    std::string out = "\t\t\t<chain action='continue'>\n\t\t\t\t<acl_url  nc='1'><![CDATA[" +
                      rtmp->Url + "]]></acl_url>\n";
    if (rtmp->Type != 0) {
      // Live relay through the local stream service.
      const std::string& source = live_upstream.empty() ? rtmp->Rtmp : live_upstream;
      out +=
          "\t\t\t\t<mark_rewrite   path='(.*).flv$' dst='$1' internal='1' nc='1'>"
          "</mark_rewrite>\n\t\t\t\t<mark_add_header  attr='x-src' val='" +
          source +
          "'></mark_add_header>\n\t\t\t\t<mark_http10></mark_http10>\n"
          "\t\t\t\t<mark_host host='127.0.0.1' port='8765' proxy='1' life_time='0'>"
          "</mark_host>\n";
    } else {
      // FLV seeking: serve from the requested offset behind a fresh header.
      out +=
          "\t\t\t\t<mark_url_range  range_from='start=([0-9]*)' range_to='' >"
          "</mark_url_range>\n\t\t\t\t<mark_fix_header   "
          "header='FLV%01%05%00%00%00%09%00%00%00%00'></mark_fix_header>\n";
    }
    return out + "\t\t\t</chain>";
  });
}

std::string BuildBlackUrlChains(Db& db, const std::string& vhost) {
  return EachRow(db, vhost, "cc-black-url", [](const std::string& value, int64_t id) {
    auto black = DecodeRow<blackUrlValue>(value);
    if (!black) return std::string();
    std::string out = fmt::sprintf("\t\t\t<chain  action='deny' name='cc-black-url[%d]'>\n", id);
    if (!black->Meth.empty()) {
      std::string_view meth = black->Meth;
      out += " \t\t\t\t<acl_meth ";
      if (meth.front() == '!') {
        out += "revers='1'";
        meth.remove_prefix(1);
      }
      out += fmt::format(">{}</acl_meth>\n", meth);
    }
    return out + " \t\t\t\t<acl_url  nc='1'><![CDATA[" + black->Url +
           "]]></acl_url>\n\t\t\t</chain>";
  });
}

std::string BuildSdkSignKeyChain(Db& db, const std::string& vhost) {
  Result<Rows> rows = vhost_configs::GetByVhostAndName(db, vhost, "sdk_sign_key");
  if (!rows.ok() || !rows->Next()) return {};
  std::string value;
  if (Status status = rows->Scan(value); !status.ok()) {
    Printf("sqlite scan sdkSignKey err [%s]\n", status.message());
    return {};
  }
  SdkSignKey sign;
  if (Status status = json::Decode(value, sign); !status.ok()) {
    // The value holds the owner's signing key: never print it.
    Printf("json decode sdkSignKey value [%s] err [%s]\n", "******", status.message());
    return {};
  }
  if (sign.SignKey.empty()) return {};
  return "\t\t\t<chain  action='deny' name='sdk_sign_key'>\n" +
         fmt::sprintf(
             "\t\t\t\t<mark_path_sign  revers='1'  sign='_KS' expire='_KE' key='%s' "
             "file='1'></mark_path_sign>\n",
             sign.SignKey) +
         "\t\t\t</chain>\n";
}

}  // namespace qv
