#include "render/response_chains.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

#include "render/access_file.h"
#include "render/item_records.h"
#include "render/item_rows.h"
#include "store/site_tables.h"
#include "util/json.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/text_util.h"

namespace qv {
namespace {

// --- item records -----------------------------------------------------------

struct CacheValue {
  std::string Model;  // "file": Value lists extensions; otherwise a URL pattern
  std::string Value;
  int64_t Second = 0;  // lifetime; 0: not cached
  int64_t Force = 0;
  int64_t Local = 0;
  std::string Ignoreparameters;
  int64_t Identity_encoding = 0;
  static constexpr auto Fields() {
    using R = CacheValue;
    return std::tuple{json::Field("Model", &R::Model),
                      json::Field("Value", &R::Value),
                      json::Field("Second", &R::Second),
                      json::Field("Force", &R::Force),
                      json::Field("Local", &R::Local),
                      json::Field("Ignoreparameters", &R::Ignoreparameters),
                      json::Field("Identity_encoding", &R::Identity_encoding)};
  }
};

struct DefaultCacheValue {
  std::string Second;
  static constexpr auto Fields() {
    return std::tuple{json::Field("Second", &DefaultCacheValue::Second)};
  }
};

struct cacheFlush {
  int64_t Time = 0;
  int64_t Hard = 0;
  static constexpr auto Fields() {
    return std::tuple{json::Field("Time", &cacheFlush::Time),
                      json::Field("Hard", &cacheFlush::Hard)};
  }
};

struct CorsConfig {
  std::string AllowOrigin;
  std::string AllowMethods;
  std::string AllowHeaders;
  std::string ExposeHeaders;
  std::string MaxAge;
  static constexpr auto Fields() {
    using R = CorsConfig;
    return std::tuple{
        json::Field("AllowOrigin", &R::AllowOrigin), json::Field("AllowMethods", &R::AllowMethods),
        json::Field("AllowHeaders", &R::AllowHeaders),
        json::Field("ExposeHeaders", &R::ExposeHeaders), json::Field("MaxAge", &R::MaxAge)};
  }
};

// "http_only" comes with its flag as a text or as a number.
struct HttpsonlyValue {
  std::string Cookie;
  static constexpr auto Fields() {
    return std::tuple{json::Field("Cookie", &HttpsonlyValue::Cookie)};
  }
};
struct HttpsonlyValue2 {
  int64_t Cookie = 0;
  static constexpr auto Fields() {
    return std::tuple{json::Field("Cookie", &HttpsonlyValue2::Cookie)};
  }
};

struct WebpConfig {
  std::string PictureSuffix;
  int32_t Quality = 0;
  static constexpr auto Fields() {
    using R = WebpConfig;
    return std::tuple{json::Field("PictureSuffix", &R::PictureSuffix),
                      json::Field("Quality", &R::Quality)};
  }
};

struct JSModuleExtendConfig {
  std::string Config;
  std::string FileName;
  std::string Url;
  int16_t NodeType = 0;
  static constexpr auto Fields() {
    using R = JSModuleExtendConfig;
    return std::tuple{json::Field("Config", &R::Config), json::Field("FileName", &R::FileName),
                      json::Field("Url", &R::Url), json::Field("NodeType", &R::NodeType)};
  }
};

using Public_setting = VhostPortPubSetting;

// The condition of a "cache" rule: file extensions or a URL pattern.
std::string CacheMatch(const CacheValue& rule, const char* url_format) {
  if (rule.Model == "file") {
    return "\t\t\t\t<acl_file_ext  split='|'>" + rule.Value + "</acl_file_ext>\n";
  }
  return fmt::sprintf(url_format, rule.Value);
}

// --- cache rules ------------------------------------------------------------

std::string CacheChain(const CacheValue& rule) {
  std::string out =
      rule.Second != 0 ? "\t\t\t<chain  action='return'>\n" : "\t\t\t<chain  action='continue'>\n";
  out += CacheMatch(rule, "\t\t\t\t<acl_url nc='1'><![CDATA[%s]]></acl_url>\n");
  if (rule.Second != 0) {
    out += fmt::sprintf(
        "\t\t\t\t<mark_cache_control   static='%d' max_age='%d'></mark_cache_control>\n",
        rule.Force, rule.Second);
    if (rule.Force > 0) {
      out += fmt::sprintf(
          "\t\t\t\t<mark_add_header   attr='Cache-Control' val='max-age=%d'></mark_add_header>\n",
          rule.Second);
    }
  } else {
    out += "\t\t\t\t<mark_flag  no_cache='1' ></mark_flag>\n";
  }
  if (rule.Identity_encoding == 1) {
    out += "\t\t\t\t <mark_response_flag   flagvalue='identity_encoding,'></mark_response_flag>\n";
  }
  return out + "\t\t\t</chain>\n";
}

// The chains of the "cache" rules with, or without, a lifetime.
std::string CacheRuleChains(Db& db, const std::string& vhost, bool with_lifetime) {
  return EachRow(db, vhost, "cache", [with_lifetime](const std::string& value, int64_t) {
    auto rule = DecodeRow<CacheValue>(value);
    if (!rule || (rule->Second != 0) != with_lifetime) return std::string();
    return CacheChain(*rule);
  });
}

std::string getDefaultCacheChain(Db& db, const std::string& vhost) {
  Result<std::string> value = ItemValue(db, vhost, "default-cache");
  if (!value.ok()) return {};
  auto cache = DecodeRow<DefaultCacheValue>(*value, "default-cache unmarshal error,err[%s]\n");
  if (!cache || cache->Second.empty()) return {};
  std::string out = "\t\t\t<chain action='continue' name='default-cache'>\n";
  if (cache->Second == "0") {
    out += "\t\t\t\t<mark_response_flag  flagvalue='nocache,'></mark_response_flag>";
  } else {
    out += "\t\t\t\t<mark_cache_control   max_age='" + cache->Second + "'></mark_cache_control>\n";
  }
  return out + "\t\t\t</chain>\n";
}

// --- forced HTTPS -----------------------------------------------------------

// What the walk over the domains collects.
struct DomainWalk {
  std::string redirect_map;
  std::vector<std::pair<std::string, Public_setting>> settings;  // in row order
  std::set<std::string> forced_wildcards;
  std::set<std::string> hsts_wildcards;
};

// "*.example.com" stands for the hosts under "example.com".
std::string WildcardSuffix(const std::string& domain) {
  return domain.starts_with("*.") ? domain.substr(2) : domain;
}

// The parent of a host: everything after its first dot.
std::string ParentDomain(const std::string& domain) {
  size_t dot = domain.find('.');
  return dot == std::string::npos ? domain : domain.substr(dot + 1);
}

void WalkDomain(const std::string& vhost, const DomainValue& row, DomainWalk& walk) {
  if (row.Domain.empty() || row.Value.empty()) return;
  if (row.Value.starts_with("302 ") || row.Value.starts_with("301 ")) {
    walk.redirect_map += row.Domain + "|" + row.Value + "\n";
  }
  if (!row.Public || row.Public->empty()) return;
  Public_setting setting;
  if (Status status = json::Decode(*row.Public, setting); !status.ok()) {
    // The settings carry the domain's private key.
    Printf("site[%s] domain[%s] public setting[%s] json unmarshal err[%s]\n", vhost, row.Domain,
           MaskSecrets(*row.Public), status.message());
    return;
  }
  walk.settings.emplace_back(row.Domain, setting);
  if (!row.Domain.starts_with("*")) return;
  if (setting.force_ssl == 1) walk.forced_wildcards.insert(WildcardSuffix(row.Domain));
  if (setting.hsts == 1) walk.hsts_wildcards.insert(WildcardSuffix(row.Domain));
}

// Hosts that a rule names and hosts under a named wildcard that it exempts.
struct HostLists {
  std::string named;
  std::string exempt;
};

// `flag` picks the setting (Force_ssl or Hsts) that names a host.
HostLists ListHosts(const DomainWalk& walk, int64_t Public_setting::*flag,
                    const std::set<std::string>& wildcards) {
  HostLists lists;
  for (const auto& [domain, setting] : walk.settings) {
    if (setting.*flag == 1) {
      lists.named += domain + "|";
    } else if (wildcards.contains(ParentDomain(domain))) {
      lists.exempt += domain + "|";
    }
  }
  return lists;
}

// The opening of a chain for the hosts of `lists`.
std::string HostChainHead(const HostLists& lists) {
  std::string out = " \t\t\t<chain  action='continue'>\n";
  if (!lists.exempt.empty()) {
    out += " \t\t\t\t<acl_wide_host revers = '1' v='" + lists.exempt + "'></acl_wide_host>\n";
  }
  return out + " \t\t\t\t<acl_wide_host v='" + lists.named + "'></acl_wide_host>\n";
}

std::string UpgradeChain(const DomainWalk& walk) {
  HostLists lists = ListHosts(walk, &Public_setting::force_ssl, walk.forced_wildcards);
  if (lists.named.empty()) return {};
  return HostChainHead(lists) +
         " \t\t\t\t<mark_url_rewrite  url='^http://(.*)$' dst='https://$1' nc='1' "
         "code='301'></mark_url_rewrite>\n\t\t\t</chain>\n";
}

// The HSTS lifetime in months, at least one.
int64_t HstsMonths(Db& db, const std::string& vhost) {
  int64_t months = 0;
  Result<std::string> value = ItemValue(db, vhost, "https");
  if (!value.ok()) {
    Printf("get vhost config https err[%s]\n", value.status().message());
  } else if (auto https = DecodeRow<HttpsValue>(*value, "https unmarshal error [%s]\n")) {
    months = https->Hsts;
  }
  if (months == 0) months = 1;
  Printf("the month is  %d\n", months);
  return months;
}

std::string HstsChain(const DomainWalk& walk, int64_t months) {
  HostLists lists = ListHosts(walk, &Public_setting::hsts, walk.hsts_wildcards);
  if (lists.named.empty()) return {};
  constexpr int64_t kMonthSeconds = 30 * 24 * 3600;
  return HostChainHead(lists) +
         fmt::sprintf(
             "\t\t\t\t<mark_add_header   attr='Strict-Transport-Security' "
             "val='max-age=%d'></mark_add_header>\n",
             months * kMonthSeconds) +
         "\t\t\t</chain>\n";
}

// --- content ----------------------------------------------------------------

// Node type 0 runs on ordinary nodes, 1 on center nodes, 3 on both.
bool AppliesTo(int16_t node_type, int64_t router_flag) {
  switch (node_type) {
    case 0:
      return router_flag == 0;
    case 1:
      return router_flag == 1;
    case 3:
      return router_flag == 0 || router_flag == 1;
    default:
      return false;
  }
}

// The content-type alternative of a "gzip" word, empty for an unknown word.
std::string_view GzipAlternative(std::string_view word) {
  if (word == "js") return "(javascript)|";
  if (word == "css") return "(text/css)|";
  if (word == "html") return "(text/ht*)|";
  return {};
}

bool HttpOnlyOn(const std::string& value) {
  if (auto text = DecodeRow<HttpsonlyValue>(value); text && myutils::Intval(text->Cookie) == 1) {
    return true;
  }
  auto number = DecodeRow<HttpsonlyValue2>(value);
  return number && number->Cookie == 1;
}

}  // namespace

std::string BuildCacheFlushTimeChain(Db& db, const std::string& vhost) {
  Result<std::string> value = ItemValue(db, vhost, "cache-flush-time");
  if (!value.ok()) return {};
  // An older form of the item is the bare time.
  auto flush = DecodeRow<cacheFlush>(*value);
  std::string attributes =
      flush ? fmt::sprintf("v='%d' hard='%d'", flush->Time, flush->Hard) : "v='" + *value + "'";
  return "\t\t\t<chain  action='continue'>\n\t\t\t\t<mark_min_obj_verified   " + attributes +
         "></mark_min_obj_verified>\n\t\t\t</chain>\n";
}

std::string BuildRemoveParamChains(Db& db, const std::string& vhost) {
  return EachRow(db, vhost, "cache", [](const std::string& value, int64_t id) {
    auto rule = DecodeRow<CacheValue>(value);
    if (!rule || rule->Force == 0 || rule->Ignoreparameters.empty()) return std::string();
    return fmt::sprintf("\t\t\t<chain  action='continue'  name='cache[%d]'>\n", id) +
           CacheMatch(*rule, "\t\t\t\t<acl_url  nc='1'><![CDATA[%s]]></acl_url>\n") +
           "\t\t\t\t<mark_remove_param  params='" + rule->Ignoreparameters +
           "' raw='0' nc='0'></mark_remove_param>\n</chain>";
  });
}

CacheChains BuildCacheChains(Db& db, const std::string& vhost) {
  std::string with_lifetime = CacheRuleChains(db, vhost, true) + getDefaultCacheChain(db, vhost);
  std::string table;
  if (!with_lifetime.empty()) {
    table = "\t\t<table name='cache-setting'>\n" + with_lifetime + "\t\t</table>\n";
  }
  return {CacheRuleChains(db, vhost, false), table};
}

ForcedHttpsChains BuildForcedHttpsChains(Db& db, const std::string& vhost) {
  Result<std::vector<DomainValue>> rows = domains::GetByVhost(db, vhost);
  if (!rows.ok()) return {};
  DomainWalk walk;
  for (const DomainValue& row : *rows) WalkDomain(vhost, row, walk);
  ForcedHttpsChains chains;
  if (!walk.redirect_map.empty()) {
    chains.redirect_map = "\t\t\t<chain  action='continue'>\n\t\t\t\t<mark_map_redirect  v='" +
                          walk.redirect_map + "'></mark_map_redirect>\n\t\t\t</chain>\n";
  }
  chains.upgrade = UpgradeChain(walk);
  chains.hsts = HstsChain(walk, HstsMonths(db, vhost));
  return chains;
}

std::string BuildWebpChains(Db& db, const std::string& vhost) {
  return processVhostConfig(db, vhost, "webp", [](const std::string& value, int64_t) {
    auto webp = DecodeRow<WebpConfig>(value, "webp config json unmarshal error,err= %s\n");
    if (!webp) return std::string();
    return "\t\t\t<chain action='continue'>\n\t\t\t\t<acl_file_ext icase='1' split='|'>" +
           webp->PictureSuffix + "</acl_file_ext>\n" +
           fmt::sprintf("\t\t\t\t<mark_webp quality='%d'></mark_webp>\n", webp->Quality) +
           "\t\t\t</chain>\n";
  });
}

std::string BuildJsModuleChains(Db& db, const std::string& vhost, int64_t router_flag) {
  auto render = [router_flag](const std::string& value, int64_t) {
    auto module = DecodeRow<JSModuleExtendConfig>(
        value, "js module extend config json unmarshal error,err= %s\n");
    if (!module || !AppliesTo(module->NodeType, router_flag)) return std::string();
    std::string out = "\t\t\t<chain action='continue'>\n";
    if (!module->Url.empty()) {
      out += "\t\t\t\t<acl_url  nc='1'><![CDATA[" + module->Url + "]]></acl_url>\n";
    }
    return out + "\t\t\t\t<mark_js  module='etc/js_module_extend/" + module->FileName +
           "' config='" + EscapeHtml(module->Config) + "'></mark_js>\n\t\t\t</chain>\n";
  };
  return processVhostConfig(db, vhost, "js_module_extend_config", render);
}

std::string BuildGzipChain(Db& db, const std::string& vhost) {
  Result<std::string> value = ItemValue(db, vhost, "gzip");
  if (!value.ok()) return {};
  std::string pattern;
  std::string_view words = *value;
  for (size_t start = 0; start <= words.size();) {
    size_t comma = std::min(words.find(',', start), words.size());
    pattern += GzipAlternative(words.substr(start, comma - start));
    start = comma + 1;
  }
  while (pattern.ends_with('|')) pattern.pop_back();
  if (pattern.empty()) return {};
  return "\t\t\t<chain  action='continue'  name='gzip'>\n\t\t\t\t<acl_header header='Content-Type' "
         "regex='1'><![CDATA[" +
         pattern +
         "]]></acl_header>\n\t\t\t\t<mark_response_flag   "
         "flagvalue='gzip'></mark_response_flag>\n\t\t\t</chain>\n";
}

std::string BuildCorsChains(Db& db, const std::string& vhost) {
  return processVhostConfig(db, vhost, "cors", [](const std::string& value, int64_t) {
    auto cors = DecodeRow<CorsConfig>(value, "cors config json unmarshal error,err= %s\n");
    if (!cors) return std::string();
    const std::pair<const char*, const std::string&> headers[] = {
        {"Access-Control-Allow-Origin", cors->AllowOrigin},
        {"Access-Control-Allow-Methods", cors->AllowMethods},
        {"Access-Control-Allow-Headers", cors->AllowHeaders},
        {"Access-Control-Expose-Headers", cors->ExposeHeaders},
        {"Access-Control-Max-Age", cors->MaxAge},
    };
    std::string out = "<chain action='continue'>\n";
    for (const auto& [header, field] : headers) {
      if (field.empty()) continue;
      out += std::string("<mark_add_header  attr='") + header + "' val='" + field +
             "'></mark_add_header>\n";
    }
    return out + "</chain>";
  });
}

std::string BuildHttpOnlyChain(Db& db, const std::string& vhost) {
  Result<std::string> value = ItemValue(db, vhost, "http_only");
  if (!value.ok() || value->empty() || !HttpOnlyOn(*value)) return {};
  return "\t\t\t<chain  action='continue' name='http_only'>\n\t\t\t\t<mark_cookie   cookie='.' "
         "http_only='1'></mark_cookie>\n\t\t\t</chain>\n";
}

}  // namespace qv
