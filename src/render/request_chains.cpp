#include "render/request_chains.h"

#include <fmt/args.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "render/access_file.h"
#include "render/challenge_pages.h"
#include "render/item_records.h"
#include "render/item_rows.h"
#include "util/json.h"
#include "util/log.h"
#include "util/strings.h"

namespace qv {
namespace {

// --- item records -----------------------------------------------------------

struct RulesValue {
  std::string Name;
  // Or and Revers take effect at exactly 1; any other number leaves the attribute out.
  int64_t Or = 0;
  int64_t Revers = 0;
  // Keyed by the member names listed in RuleFormats; keys that the rule's template does not name
  // are ignored.
  std::map<std::string, std::string> Value;
  static constexpr auto Fields() {
    using R = RulesValue;
    return std::tuple{json::Field("Name", &R::Name), json::Field("Or", &R::Or),
                      json::Field("Revers", &R::Revers), json::Field("Value", &R::Value)};
  }
};

struct AdvancedValue {
  // 1 denies, 7 continues, and any other number, the default 0 included, allows.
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
  // False makes `Referer` a white list, so the default is the stricter reading: everything but the
  // listed referers is denied.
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
  // "ip" and "group" have marks of their own; any other text, empty included, gets the plain speed
  // mark.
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
  // 0 switches the item off, whatever `Url` holds.
  int64_t Type = 0;
  static constexpr auto Fields() {
    using R = onlineValue;
    return std::tuple{json::Field("Url", &R::Url), json::Field("Type", &R::Type)};
  }
};

struct RtmpValue {
  // 0 means FLV seeking, any other number a live relay.
  int64_t Type = 0;
  std::string Url;
  // The relay's source, used when the environment has no live upstream.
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
  // Exactly "black" denies the listed regions; any other text denies all regions but those.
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

// Advanced rules from this id on come after the site's other request rules.
constexpr int64_t kHighIds = 100000;

// The optional URL condition of a chain, at `indent`.
std::string UrlLine(std::string_view indent, const std::string& url) {
  // An empty URL leaves the condition out, so the chain is not limited by URL. CDATA lets a
  // pattern hold characters such as "&" that XML would otherwise read as its own.
  if (url.empty()) return {};
  return fmt::format("{}<acl_url  nc='1'><![CDATA[{}]]></acl_url>\n", indent, url);
}

// The speed mark of a flow limit's model.
std::string_view SpeedMark(const std::string& model) {
  // The results are fmt templates, not finished text: BuildFlowLimitChains fills {name} and
  // {limit}, so a new mark may use these two placeholders and no others.
  if (model == "ip") {
    return "<mark_ip_speed_limit name='{name}'  speed_limit='{limit}'></mark_ip_speed_limit>";
  }
  if (model == "group") {
    return "<mark_gspeed_limit name='{name}'  limit='{limit}'></mark_gspeed_limit>";
  }
  return "<mark_speed_limit name='{name}'  min_size='0' limit='{limit}'></mark_speed_limit>";
}

// --- firewall table ---------------------------------------------------------

std::string buildPlaceBlackWhiteChain(const SiteSnapshot& site) {
  return EachRow(site, "place_black_white", [](const std::string& value, int64_t) {
    auto rule = DecodeRow<VhostConfigPlaceBlackWhite>(value);
    // A record without regions gives no chain, so an empty white list does not turn into a rule
    // that denies everyone.
    if (!rule || rule->Place.empty()) return std::string();
    return fmt::format(R"(		<chain action='deny'>
{url}			<acl_header_map name='_geo' {revers} icase='1' split='|'>{place}</acl_header_map>
		</chain>
)",
                       fmt::arg("url", UrlLine("\t\t\t", rule->Url)),
                       fmt::arg("revers", rule->Stance == "black" ? "" : " revers='1' "),
                       fmt::arg("place", rule->Place));
  });
}

std::string getStaticBlackIpChain(const SiteSnapshot& site) {
  // The stored value is not JSON but the list itself, addresses separated by "|", and goes into
  // the chain as it stands.
  return EachRow(site, "blackip", [](const std::string& value, int64_t) {
    return fmt::format(R"(			<chain  action='deny' >
				<acl_srcs  split='|'>{ips}</acl_srcs>
			</chain>
)",
                       fmt::arg("ips", value));
  });
}

std::string getDynamicBlackChain(const SiteSnapshot& site) {
  Result<std::string> value = site.Value("ipfrequency");
  if (!value.ok()) return {};
  // Two chains work as a pair: the first denies addresses already on the black list, the second
  // puts an address there once it exceeds the rate. Time 100, Second 10 and Exist_second 600
  // become request='100', second='10' and time_out='600'. A Type other than 0 counts with
  // acl_ip_url_rate instead of acl_ip_rate.
  auto rate = DecodeRow<iprateValue>(*value, "iprate value unmarshal error [%s]\n");
  if (!rate) return {};
  return fmt::format(R"(			<chain  action='deny' name='ipfrequency'>
				<mark_check_black_list  time_out='{exist}'></mark_check_black_list>
			</chain>
			<chain action='deny'>
				<{acl} request='{request}' second='{second}'></{acl}>
				<mark_black_list  ></mark_black_list>
			</chain>
)",
                     fmt::arg("exist", rate->Exist_second),
                     fmt::arg("acl", rate->Type != 0 ? "acl_ip_url_rate" : "acl_ip_rate"),
                     fmt::arg("request", rate->Time), fmt::arg("second", rate->Second));
}

// The page the web server answers a challenged request with.
std::string_view ChallengePage(const AnticcValue& anticc) {
  // For models 3 and 4 the returned view points into `anticc`, so the record must live until the
  // page has been formatted. Model 0 and unknown numbers get the redirect page.
  switch (anticc.Model) {
    case 1:
      return kCaptchaPage;
    case 2:
      return kScriptPage;
    case 3:
    case 4:
      return anticc.Custom;
    default:
      return kRedirectPage;
  }
}

std::string getAnticcChain(const SiteSnapshot& site) {
  Result<std::string> value = site.Value("anticc");
  if (!value.ok()) return {};
  auto anticc = DecodeRow<AnticcValue>(*value);
  // The template below is a raw string, where an escape would stay literal text; that is why the
  // line end comes in as an argument.
  if (!anticc) return {};
  // The page line ends in CR LF.
  return fmt::format(R"(			<chain action='continue' name='anticc'>
				<mark_anti_cc request='{request}' second='{second}' wl='1' fix_url='1'><![CDATA[{page}]]></mark_anti_cc>{crlf}			</chain>
)",
                     fmt::arg("request", anticc->Request), fmt::arg("second", anticc->Second),
                     fmt::arg("page", ChallengePage(*anticc)), fmt::arg("crlf", "\r\n"));
}

// --- advanced rules ---------------------------------------------------------

// One advanced rule: its template takes {or} and {revers} and the members
// named in `members`, with the value of the member under its own name.
struct RuleFormat {
  std::string_view name;
  std::string_view format;
  // Each name serves twice, as the key in the rule's value map and as the placeholder in `format`.
  // A placeholder that is neither listed here nor {or} or {revers} makes fmt throw when the rule
  // is rendered.
  std::vector<const char*> members;
};

const std::vector<RuleFormat>& RuleFormats() {
  // Built once on first use and then shared by reference, so getChain can walk it for each rule
  // without copying.
  static const std::vector<RuleFormat> formats = {
      {"url", "\t\t\t\t<acl_url {or}{revers} nc='1'><![CDATA[{url}]]></acl_url>\n", {"url"}},
      {"host",
       "\t\t\t\t<mark_host   {or}{revers} host='{host}' port='{port}' proxy='1' "
       "life_time='{life_time}'></mark_host>\n",
       {"host", "port", "life_time"}},
      {"meth", "\t\t\t\t<acl_meth {or}{revers}>{val}</acl_meth>\n", {"val"}},
      {"srcs", "\t\t\t\t<acl_srcs  {or}{revers} split='\n'>{val}</acl_srcs>\n", {"val"}},
      {"referer",
       "\t\t\t\t<acl_header {or}{revers} header='Referer' "
       "regex='1'><![CDATA[{val}]]></acl_header>\n",
       {"val"}},
      {"user-agent",
       "\t\t\t\t<acl_header {or}{revers} header='User-Agent' regex='1'><![CDATA[{val}]]>"
       "</acl_header>\n",
       {"val"}},
      {"cc-white-url",
       "\t\t\t\t<acl_url  {or}{revers}  nc='1'><![CDATA[{url}]]></acl_url>\n",
       {"url"}},
      {"header_mapper",
       "\t\t\t\t<acl_header_map {or}{revers} name='{name}'  icase='1' split='|'>{value}"
       "</acl_header_map>\n",
       {"name", "value"}},
      {"file_ext",
       "\t\t\t\t<acl_file_ext {or}{revers} icase='1' split='|'>{file_ext}</acl_file_ext>\n",
       {"file_ext"}},
      {"path_sign",
       "\t\t\t\t<mark_path_sign  {or}{revers} sign='{sign}' expire='{expire}' key='{key}' {file}>"
       "</mark_path_sign>\n",
       {"sign", "expire", "key", "file"}},
      {"redirect",
       "\t\t\t\t<mark_url_rewrite  {or}{revers} url='{host}' dst='{target}' nc='1' code='{code}'>"
       "</mark_url_rewrite>\n",
       {"host", "target", "code"}},
      {"rewrite",
       "\t\t\t\t<mark_url_rewrite  {or}{revers} url='{host}' dst='{target}' nc='1' code='{code}'>"
       "</mark_url_rewrite>\n",
       {"host", "target", "code"}},
  };
  return formats;
}

std::string getChain(std::string_view name, const std::map<std::string, std::string>& value,
                     int64_t or_mark, int64_t revers) {
  // Picks the template by exact name; an unknown name returns empty text. For example "meth" with
  // val "POST", or_mark 0 and revers 1 gives an acl_meth line holding POST and revers='1', with no
  // or attribute.
  for (const RuleFormat& rule : RuleFormats()) {
    if (rule.name != name) continue;
    fmt::dynamic_format_arg_store<fmt::format_context> args;
    args.push_back(fmt::arg("or", or_mark == 1 ? " or='1' " : ""));
    args.push_back(fmt::arg("revers", revers == 1 ? " revers='1' " : ""));
    for (const char* member : rule.members) {
      auto found = value.find(member);
      // A member missing from the record becomes empty text rather than being left out, because
      // the template needs an argument for each placeholder.
      std::string text = found == value.end() ? std::string() : found->second;
      // The signature covers the whole file only when asked for exactly.
      if (name == "path_sign" && std::string_view(member) == "file") {
        // Here the placeholder stands for the whole attribute, not just its value, so anything but
        // "1" makes the attribute vanish.
        text = text == "1" ? "file='1'" : "";
      }
      // The argument store keeps its own copy of the string, so `text` may end with this loop pass
      // although formatting happens later.
      args.push_back(fmt::arg(member, std::move(text)));
    }
    return fmt::vformat(rule.format, args);
  }
  return {};
}

std::string AdvancedChain(const std::string& value, int64_t) {
  auto advanced = DecodeRow<AdvancedValue>(value, "advance json unmarshal error,err= %s\n");
  // Without rules the chain would carry its action and no condition at all, so none is written.
  if (!advanced || advanced->Rules.empty()) return {};
  std::string rules;
  for (const RulesValue& rule : advanced->Rules) {
    // The conditions keep the order of the stored rules.
    rules += getChain(rule.Name, rule.Value, rule.Or, rule.Revers);
  }
  const char* action = advanced->Jump_type == 1   ? "deny"
                       : advanced->Jump_type == 7 ? "continue"
                                                  : "allow";
  return fmt::format(R"(			<chain  action='{action}'>
{rules}			</chain>
)",
                     fmt::arg("action", action), fmt::arg("rules", rules));
}

// --- certificate validation -------------------------------------------------

// The check's rewrite and host lines share one output line.
std::string checkSsl(const std::string& value, const std::string& vhost, int64_t domain_id,
                     const std::string& domain, const RenderEnv& env) {
  auto info = DecodeRow<SslMasterInfo>(value, "sslmaster json unmarshal error,err=%s\n");
  if (!info || (info->Ssl_status != 2 && info->Ssl_status != 3)) return {};
  auto [host, port] = env.Loopback();
  return fmt::format(
      R"( 			<chain  action='allow' name='check_ssl[{id}-{domain}]'>
				<acl_wide_host v='{domain}'></acl_wide_host>
				<mark_rewrite   prefix='/' path='{md5}' dst='/ssl?vh={vhost}&id={id}' internal='1' nc='0' qsa='1'></mark_rewrite>)"
      R"(				<mark_self_ip   ip='127.0.0.1'></mark_self_ip>)"
      R"(				<mark_host   host='{host}' port='{port}' proxy='1' life_time='0'></mark_host>
			</chain>
)",
      fmt::arg("id", domain_id), fmt::arg("domain", domain), fmt::arg("md5", info->Md5_value),
      fmt::arg("vhost", vhost), fmt::arg("host", host), fmt::arg("port", port));
}

}  // namespace

std::string BuildWafTable(const SiteSnapshot& site) {
  // This is the order of the chains inside the table: regions, fixed addresses, the rate black
  // list, then the challenge. The denying chains thus stand ahead of the challenge.
  std::string rules = buildPlaceBlackWhiteChain(site) + getStaticBlackIpChain(site) +
                      getDynamicBlackChain(site) + getAnticcChain(site);
  // No rules, no table: the caller gets empty text instead of an empty `waf` element.
  if (rules.empty()) return {};
  return fmt::format(R"(		<table name='waf'>
{rules}		</table>
)",
                     fmt::arg("rules", rules));
}

std::string BuildWafJumpChain(const SiteSnapshot& site) {
  std::string white_ips;
  // A failed read is logged and handled like an empty white list, so the jump loses an exception
  // but is still written and the firewall stays in the path.
  if (Result<std::string> ips = site.Value("cc-white-ips"); !ips.ok()) {
    Printf("get cc-white ips error,err= %s\n", ips.status().message());
  } else if (!ips->empty()) {
    // Reversed condition: the jump is for addresses that are not on the list.
    white_ips = fmt::format("\t\t\t\t<acl_srcs revers='1' split='|'>{}</acl_srcs>\n", *ips);
  }
  std::string white_urls;
  if (Result<std::span<const ItemRow>> rows = site.Rows("cc-white-url"); !rows.ok()) {
    Printf("get cc-white-urls error,err[%s]\n", rows.status().message());
  } else {
    for (const ItemRow& row : *rows) {
      // The last two arguments are the or mark, off, and the reversal, on: a listed URL keeps the
      // request out of the table. Rows without a value are skipped.
      if (row.value) white_urls += getChain("cc-white-url", {{"url", *row.value}}, 0, 1);
    }
  }
  return fmt::format(R"(			<chain action='table:waf'>
{ips}{urls}			</chain>
)",
                     fmt::arg("ips", white_ips), fmt::arg("urls", white_urls));
}

std::string BuildSslMasterChains(const SiteSnapshot& site) {
  return EachRow(site, "sslmaster", [&](const std::string& value, int64_t id) {
    Result<DomainValue> domain = site.Domain(id);
    if (!domain.ok()) {
      Printf("ssl master get domain err[%s]\n", domain.status().message());
      return std::string();
    }
    return checkSsl(value, site.vhost, id, domain->Domain, site.env);
  });
}

std::string BuildAdvancedChains(const SiteSnapshot& site, bool high_priority) {
  return EachRow(site, "advanced", [high_priority](const std::string& value, int64_t id) {
    // Id 99999 belongs to the high-priority call and 100000 to the other, so one call with each
    // flag covers every row exactly once.
    if ((id < kHighIds) != high_priority) return std::string();
    return AdvancedChain(value, id);
  });
}

std::string BuildRedirectChains(const SiteSnapshot& site) {
  return EachRow(site, "redirect", [](const std::string& value, int64_t id) {
    // `Host` is the URL pattern to match and `Target` the address to send the client to.
    auto redirect = DecodeRow<redirectValue>(value);
    if (!redirect) return std::string();
    return fmt::format(R"(			<chain action='continue' name='redirect[{id}]'>
				<mark_url_rewrite  url='{host}' dst='{target}' nc='1' code='{code}'></mark_url_rewrite>
			</chain>
)",
                       fmt::arg("id", id), fmt::arg("host", redirect->Host),
                       fmt::arg("target", redirect->Target), fmt::arg("code", redirect->Code));
  });
}

std::string BuildAntiRefererChains(const SiteSnapshot& site) {
  return EachRow(site, "anti-referer", [](const std::string& value, int64_t id) {
    // `Target` is here the URL that the rule protects, not a destination as in a redirect; when
    // empty, the rule is not limited by URL.
    auto anti = DecodeRow<AntiReferer>(value);
    if (!anti) return std::string();
    // A black list denies the listed referers, a white list all the others.
    return fmt::format(R"(			<chain  action='deny' name='anti-referer[{id}]'>
{url}				<acl_referer  revers='{revers}' host='{referer}'></acl_referer>
			</chain>
)",
                       fmt::arg("id", id), fmt::arg("url", UrlLine("\t\t\t\t", anti->Target)),
                       fmt::arg("revers", anti->IsBlack ? "0" : "1"),
                       fmt::arg("referer", anti->Referer));
  });
}

std::string BuildFlowLimitChains(const SiteSnapshot& site) {
  return EachRow(site, "flow-limit", [&](const std::string& value, int64_t id) {
    auto flow = DecodeRow<FlowLimit>(value);
    if (!flow) return std::string();
    // The row id keeps two limits of one site and model apart: site "a.com", model "ip" and id 7
    // give "sl-a.com-ip-7".
    std::string name = fmt::format("sl-{}-{}-{}", site.vhost, flow->Model, id);
    // Wraps like the master's own arithmetic instead of overflowing.
    auto limit = static_cast<int64_t>(static_cast<uint64_t>(flow->Speed) * 1024);
    // fmt checks literal templates at compile time; this one is chosen while running, hence
    // fmt::runtime. A Speed of 100 arrives here as the limit 102400, in bytes per second.
    std::string mark = fmt::format(fmt::runtime(SpeedMark(flow->Model)), fmt::arg("name", name),
                                   fmt::arg("limit", limit));
    return fmt::format(R"(			<chain  action='continue' name='flow-limit[{id}]'>
{url}				{mark}
			</chain>
)",
                       fmt::arg("id", id), fmt::arg("url", UrlLine("\t\t\t\t", flow->Url)),
                       fmt::arg("mark", mark));
  });
}

std::string BuildUploadFileChain(const SiteSnapshot& site) {
  Result<std::string> value = site.Value("uploadfile");
  if (!value.ok() || value->empty()) return {};
  auto upload = DecodeRow<UploadFileValue>(*value, "uploadfile value unmarshal error [%s]\n");
  if (!upload) return {};
  // Builds an alternation from the list: "php,,asp" becomes "\.(php)|(asp)", the empty entry being
  // skipped, and the template adds the closing "$". Extensions go in as they are, so regex
  // characters in them keep their meaning.
  std::string pattern = "\\.";
  std::string_view files = upload->File;
  while (!files.empty()) {
    size_t comma = files.find(',');
    std::string_view extension = files.substr(0, comma);
    if (!extension.empty()) pattern += fmt::format("({})|", extension);
    files = comma == std::string_view::npos ? std::string_view() : files.substr(comma + 1);
  }
  // Drops the bar after the last extension. The pattern starts with two characters, so back() is
  // valid even when the list was empty.
  if (pattern.back() == '|') pattern.pop_back();
  return fmt::format(R"(			<chain  action='deny' name='uploadfile'>
 				<mark_post_file   filename='{pattern}$' icase='0'></mark_post_file>
			</chain>
)",
                     fmt::arg("pattern", pattern));
}

std::string BuildParamFilterChain(const SiteSnapshot& site) {
  Result<std::string> value = site.Value("param_filter");
  if (!value.ok() || value->empty()) return {};
  auto param = DecodeRow<ParamValue>(*value, "param_filter value unmarshal error [%s]\n");
  // The filter is on for the exact text "1" only. The jump leads to a table called "~waf", which
  // is not the `waf` table built above.
  if (!param || param->Param != "1") return {};
  return R"(			<chain  action='table:~waf' >
			</chain>
)";
}

std::string BuildAlwaysOnlineChain(const SiteSnapshot& site) {
  Result<std::string> value = site.Value("online");
  if (!value.ok()) return {};
  auto online = DecodeRow<onlineValue>(*value, "online unmarshal error [%s]\n");
  if (!online || online->Type == 0) return {};
  std::string urls;
  std::string_view rest = online->Url;
  // Cuts the text at line feeds, trims each piece and skips blank ones, so "/a", an empty line and
  // "/b" give two conditions. They are reversed: the listed URLs are the ones that do not get the
  // always-online flag, and an empty list sets it without a URL condition.
  while (true) {
    size_t line_feed = rest.find('\n');
    std::string_view url = TrimSpace(rest.substr(0, line_feed));
    if (!url.empty()) {
      urls += fmt::format("\t\t\t\t<acl_url revers='1'  nc='1'><![CDATA[{}]]></acl_url>\n", url);
    }
    // Must stand before the cut below: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (line_feed == std::string_view::npos) break;
    rest.remove_prefix(line_feed + 1);
  }
  return fmt::format(R"(			<chain action='continue'>
{urls}				<mark_flag  always_online='1' ></mark_flag>
			</chain>
)",
                     fmt::arg("urls", urls));
}

std::string BuildRtmpChains(const SiteSnapshot& site) {
  return EachRow(site, "rtmp", [&](const std::string& value, int64_t) {
    auto rtmp = DecodeRow<RtmpValue>(value, "rtmp json unmarshal error,err= %s\n");
    if (!rtmp) return std::string();
    // A live upstream from the environment wins over the record's own `Rtmp`. In relay mode the
    // chosen source travels in the x-src header, while the request, stripped of ".flv", is proxied
    // to port 8765 on this machine over HTTP/1.0.
    const std::string& live_upstream = site.env.live_upstream;
    // Live relay through the local stream service; otherwise FLV seeking,
    // served from the requested offset behind a fresh header.
    std::string marks =
        rtmp->Type != 0
            ? fmt::format(
                  R"(				<mark_rewrite   path='(.*).flv$' dst='$1' internal='1' nc='1'></mark_rewrite>
				<mark_add_header  attr='x-src' val='{source}'></mark_add_header>
				<mark_http10></mark_http10>
				<mark_host host='127.0.0.1' port='8765' proxy='1' life_time='0'></mark_host>
)",
                  fmt::arg("source", live_upstream.empty() ? rtmp->Rtmp : live_upstream))
            : R"(				<mark_url_range  range_from='start=([0-9]*)' range_to='' ></mark_url_range>
				<mark_fix_header   header='FLV%01%05%00%00%00%09%00%00%00%00'></mark_fix_header>
)";
    // Both modes share this frame and its URL condition. The text ends without a line feed, so a
    // following chain starts on the same line, which XML does not mind.
    return fmt::format(R"(			<chain action='continue'>
				<acl_url  nc='1'><![CDATA[{url}]]></acl_url>
{marks}			</chain>)",
                       fmt::arg("url", rtmp->Url), fmt::arg("marks", marks));
  });
}

std::string BuildBlackUrlChains(const SiteSnapshot& site) {
  return EachRow(site, "cc-black-url", [](const std::string& value, int64_t id) {
    auto black = DecodeRow<blackUrlValue>(value);
    if (!black) return std::string();
    std::string meth;
    // Without a method the condition line is left out and the URL alone decides. The test also
    // makes the front() below valid.
    if (!black->Meth.empty()) {
      // A leading "!" negates the method.
      std::string_view name = black->Meth;
      bool revers = name.front() == '!';
      if (revers) name.remove_prefix(1);
      // "!GET" becomes GET with revers='1', so the chain denies the URL for the methods other than
      // GET.
      meth = fmt::format(" \t\t\t\t<acl_meth {}>{}</acl_meth>\n", revers ? "revers='1'" : "", name);
    }
    return fmt::format(R"(			<chain  action='deny' name='cc-black-url[{id}]'>
{meth} 				<acl_url  nc='1'><![CDATA[{url}]]></acl_url>
			</chain>)",
                       fmt::arg("id", id), fmt::arg("meth", meth), fmt::arg("url", black->Url));
  });
}

std::string BuildSdkSignKeyChain(const SiteSnapshot& site) {
  Result<std::span<const ItemRow>> rows = site.Rows("sdk_sign_key");
  if (!rows.ok() || rows->empty()) return {};
  // The first row alone counts; further rows of this item are not read.
  Result<std::string> value = rows->front().Text();
  if (!value.ok()) {
    Printf("sqlite scan sdkSignKey err [%s]\n", value.status().message());
    return {};
  }
  SdkSignKey sign;
  if (Status status = json::Decode(*value, sign); !status.ok()) {
    // The value holds the owner's signing key: never print it.
    Printf("json decode sdkSignKey value [%s] err [%s]\n", "******", status.message());
    return {};
  }
  // An empty key would put a signature check without a secret into the rules, so no chain is
  // written. With a key, the reversed condition makes the chain deny requests whose `_KS`
  // signature and `_KE` expiry do not pass.
  if (sign.SignKey.empty()) return {};
  return fmt::format(R"(			<chain  action='deny' name='sdk_sign_key'>
				<mark_path_sign  revers='1'  sign='_KS' expire='_KE' key='{key}' file='1'></mark_path_sign>
			</chain>
)",
                     fmt::arg("key", sign.SignKey));
}

}  // namespace qv
