/*
 * Turns a site's stored items and domain rows into the response-side chains of its access-rule
 * file, as XML text. Most builders follow one path: fetch an item or walk its rows, decode the
 * JSON into a small record, and format a chain, with unusable input giving empty text. The
 * forced-HTTPS part instead needs two passes, first collecting the domain settings and wildcard
 * suffixes, then sorting hosts into named and exempt lists. The cache rules are read by two
 * builders, one for lifetimes and one for ignored parameters. Nothing is kept between calls; the
 * snapshot is the only shared input.
 */
#include "render/response_chains.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

#include "render/access_file.h"
#include "render/item_records.h"
#include "render/item_rows.h"
#include "render/site_snapshot.h"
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
  // Above 0 it also sends the lifetime to the client as a Cache-Control header; any value but 0
  // lets Ignoreparameters take effect.
  int64_t Force = 0;
  int64_t Local = 0;
  std::string Ignoreparameters;
  // Acts only when exactly 1.
  int64_t Identity_encoding = 0;
  // Pairs each stored JSON key with its member. The quoted names are the stored format, so
  // renaming a member is harmless but changing a key stops old rows from filling it.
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
  // Kept as text so that an empty value, which means no default chain, stays distinct from "0",
  // which means not cached.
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

// All five are header values written out as they stand; an empty one means its header is not
// added.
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

// The condition of a "cache" rule: file extensions or a URL pattern; the
// URL line's spacing differs between the rule's uses.
std::string CacheMatch(const CacheValue& rule, std::string_view url_open) {
  // Value is used unchanged, so an extension list must already be separated by '|', as in
  // "jpg|png".
  if (rule.Model == "file") {
    return fmt::format("\t\t\t\t<acl_file_ext  split='|'>{}</acl_file_ext>\n", rule.Value);
  }
  // CDATA lets the pattern hold characters such as & and < without escaping.
  return fmt::format("\t\t\t\t{}<![CDATA[{}]]></acl_url>\n", url_open, rule.Value);
}

// --- cache rules ------------------------------------------------------------

std::string CacheChain(const CacheValue& rule) {
  // Second decides the whole shape. With Second 3600 and Force 1 the chain gets static='1'
  // max_age='3600', a "max-age=3600" header and the action "return"; with Second 0 it gets the
  // no_cache mark and the action "continue", and Force is ignored.
  std::string marks;
  if (rule.Second != 0) {
    marks = fmt::format(
        "\t\t\t\t<mark_cache_control   static='{}' max_age='{}'></mark_cache_control>\n",
        rule.Force, rule.Second);
    if (rule.Force > 0) {
      marks += fmt::format(
          "\t\t\t\t<mark_add_header   attr='Cache-Control' val='max-age={}'></mark_add_header>\n",
          rule.Second);
    }
  } else {
    marks = "\t\t\t\t<mark_flag  no_cache='1' ></mark_flag>\n";
  }
  if (rule.Identity_encoding == 1) {
    marks +=
        "\t\t\t\t <mark_response_flag   flagvalue='identity_encoding,'></mark_response_flag>\n";
  }
  return fmt::format(R"(			<chain  action='{action}'>
{match}{marks}			</chain>
)",
                     fmt::arg("action", rule.Second != 0 ? "return" : "continue"),
                     fmt::arg("match", CacheMatch(rule, "<acl_url nc='1'>")),
                     fmt::arg("marks", marks));
}

// The chains of the "cache" rules with a lifetime and of those without,
// each in row order; unreadable rows leave their text out without a word.
struct CacheRuleChains {
  std::string with_lifetime;
  std::string without_lifetime;
};

// Collects through the captured struct instead of the text the callback returns, because one walk
// has to fill two separate outputs.
CacheRuleChains SplitCacheRules(const SiteSnapshot& site) {
  CacheRuleChains chains;
  EachRow(site, "cache", [&chains](const std::string& value, int64_t) {
    if (auto rule = DecodeRow<CacheValue>(value)) {
      (rule->Second != 0 ? chains.with_lifetime : chains.without_lifetime) += CacheChain(*rule);
    }
    return std::string();  // each rule goes to its own table above
  });
  return chains;
}

// A missing item, one that does not decode and an empty Second all give no chain. The comparison
// with "0" is on text, so Second is copied into max_age without being parsed as a number.
std::string getDefaultCacheChain(const SiteSnapshot& site) {
  Result<std::string> value = site.Value("default-cache");
  if (!value.ok()) return {};
  auto cache = DecodeRow<DefaultCacheValue>(*value, "default-cache unmarshal error,err[%s]\n");
  if (!cache || cache->Second.empty()) return {};
  // No lifetime means not cached; that mark's line has no line feed.
  std::string mark =
      cache->Second == "0"
          ? "\t\t\t\t<mark_response_flag  flagvalue='nocache,'></mark_response_flag>"
          : fmt::format("\t\t\t\t<mark_cache_control   max_age='{}'></mark_cache_control>\n",
                        cache->Second);
  return fmt::format(R"(			<chain action='continue' name='default-cache'>
{mark}			</chain>
)",
                     fmt::arg("mark", mark));
}

// --- forced HTTPS -----------------------------------------------------------

// What the walk over the domains collects.
struct DomainWalk {
  std::string redirect_map;
  // Holds every domain with readable settings, not just those with a flag set, because ListHosts
  // also needs the hosts that have it off to find the exempt ones.
  std::vector<std::pair<std::string, Public_setting>> settings;  // in row order
  // Both sets store the suffix without "*.", the same form ParentDomain returns, so the two can be
  // compared directly.
  std::set<std::string> forced_wildcards;
  std::set<std::string> hsts_wildcards;
};

// "*.example.com" stands for the hosts under "example.com".
std::string WildcardSuffix(const std::string& domain) {
  // "*.example.com" gives "example.com"; a name without the "*." prefix is returned whole.
  return domain.starts_with("*.") ? domain.substr(2) : domain;
}

// The parent of a host: everything after its first dot.
std::string ParentDomain(const std::string& domain) {
  // "a.example.com" gives "example.com" and "b.a.example.com" gives "a.example.com". A name
  // without a dot is its own parent.
  size_t dot = domain.find('.');
  return dot == std::string::npos ? domain : domain.substr(dot + 1);
}

// Adds one domain row to the walk. A row may contribute both a redirect and settings: being a
// redirect does not end the handling, but an empty Domain or Value skips the row entirely.
void WalkDomain(const SiteSnapshot& site, const DomainValue& row, DomainWalk& walk) {
  if (row.Domain.empty() || row.Value.empty()) return;
  if (row.Value.starts_with("302 ") || row.Value.starts_with("301 ")) {
    walk.redirect_map += row.Domain + "|" + row.Value + "\n";
  }
  if (!row.Public || row.Public->empty()) return;
  const PublicSetting& decoded = *site.Public(row);
  if (!decoded.status.ok()) {
    // The settings carry the domain's private key.
    Printf("site[%s] domain[%s] public setting[%s] json unmarshal err[%s]\n", site.vhost,
           row.Domain, MaskSecrets(*row.Public), decoded.status.message());
    return;
  }
  const Public_setting& setting = decoded.value;
  walk.settings.emplace_back(row.Domain, setting);
  // The sets below are for wildcards only; an ordinary host with the flag on is named by ListHosts
  // but exempts nobody.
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
  // Needs the finished walk, since a wildcard row may come after the hosts it covers. If
  // "*.example.com" has the flag on and "a.example.com" has it off, the first is named and the
  // second exempt. Only the direct parent is looked up, so "b.a.example.com" is not exempted by
  // that wildcard. Each entry ends in '|', the last one too.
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

// A chain for the hosts of `lists` holding `mark`.
std::string HostChain(const HostLists& lists, const std::string& mark) {
  std::string exempt;
  // Without exempt hosts the reversed condition is left out altogether, so no empty host list is
  // written.
  if (!lists.exempt.empty()) {
    exempt =
        fmt::format(" \t\t\t\t<acl_wide_host revers = '1' v='{}'></acl_wide_host>\n", lists.exempt);
  }
  return fmt::format(R"( 			<chain  action='continue'>
{exempt} 				<acl_wide_host v='{named}'></acl_wide_host>
{mark}			</chain>
)",
                     fmt::arg("exempt", exempt), fmt::arg("named", lists.named),
                     fmt::arg("mark", mark));
}

std::string UpgradeChain(const DomainWalk& walk) {
  HostLists lists = ListHosts(walk, &Public_setting::force_ssl, walk.forced_wildcards);
  if (lists.named.empty()) return {};
  return HostChain(lists,
                   " \t\t\t\t<mark_url_rewrite  url='^http://(.*)$' dst='https://$1' nc='1' "
                   "code='301'></mark_url_rewrite>\n");
}

// The HSTS lifetime in months, at least one.
int64_t HstsMonths(const SiteSnapshot& site) {
  // Zero stands for "not known" until the end, so a missing item, one that does not decode and a
  // stored 0 all end up as one month.
  int64_t months = 0;
  Result<std::string> value = site.Value("https");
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
  // A month counts as 30 days, 2592000 seconds, so 6 months give max-age=15552000.
  constexpr int64_t kMonthSeconds = 30 * 24 * 3600;
  return HostChain(lists, fmt::format("\t\t\t\t<mark_add_header   attr='Strict-Transport-Security' "
                                      "val='max-age={}'></mark_add_header>\n",
                                      months * kMonthSeconds));
}

// --- content ----------------------------------------------------------------

// Node type 0 runs on ordinary nodes, 1 on center nodes, 3 on both.
bool AppliesTo(int16_t node_type, NodeKind kind) {
  // Any other number, 2 included, matches no node and so switches the module off.
  switch (node_type) {
    case 0:
      return kind == NodeKind::kEdge;
    case 1:
      return kind == NodeKind::kCenter;
    case 3:
      return kind == NodeKind::kEdge || kind == NodeKind::kCenter;
    default:
      return false;
  }
}

// The content-type alternative of a "gzip" word, empty for an unknown word.
std::string_view GzipAlternative(std::string_view word) {
  // Each alternative carries its own '|' so the caller can simply append them; the caller removes
  // the one left at the end.
  if (word == "js") return "(javascript)|";
  if (word == "css") return "(text/css)|";
  if (word == "html") return "(text/ht*)|";
  return {};
}

// Tries the text form first, as in {"Cookie":"1"}, then the number form, {"Cookie":1}. A text form
// that decodes to something other than 1 still falls through to the second attempt.
bool HttpOnlyOn(const std::string& value) {
  if (auto text = DecodeRow<HttpsonlyValue>(value); text && myutils::Intval(text->Cookie) == 1) {
    return true;
  }
  auto number = DecodeRow<HttpsonlyValue2>(value);
  return number && number->Cookie == 1;
}

}  // namespace

std::string BuildCacheFlushTimeChain(const SiteSnapshot& site) {
  Result<std::string> value = site.Value("cache-flush-time");
  if (!value.ok()) return {};
  // An older form of the item is the bare time.
  auto flush = DecodeRow<cacheFlush>(*value);
  // Text that does not decode as the record is written into v unchanged and without a hard
  // attribute, which keeps the older form working.
  std::string attributes = flush ? fmt::format("v='{}' hard='{}'", flush->Time, flush->Hard)
                                 : fmt::format("v='{}'", *value);
  return fmt::format(R"(			<chain  action='continue'>
				<mark_min_obj_verified   {attributes}></mark_min_obj_verified>
			</chain>
)",
                     fmt::arg("attributes", attributes));
}

// Reads the same "cache" rows as BuildCacheChains but ignores the lifetime, so a rule with Second
// 0 can still get its parameters removed. The row id goes into the chain name, which ties the
// output to its row.
std::string BuildRemoveParamChains(const SiteSnapshot& site) {
  return EachRow(site, "cache", [](const std::string& value, int64_t id) {
    auto rule = DecodeRow<CacheValue>(value);
    if (!rule || rule->Force == 0 || rule->Ignoreparameters.empty()) return std::string();
    return fmt::format(R"(			<chain  action='continue'  name='cache[{id}]'>
{match}				<mark_remove_param  params='{params}' raw='0' nc='0'></mark_remove_param>
</chain>)",
                       fmt::arg("id", id),
                       fmt::arg("match", CacheMatch(*rule, "<acl_url  nc='1'>")),
                       fmt::arg("params", rule->Ignoreparameters));
  });
}

CacheChains BuildCacheChains(const SiteSnapshot& site) {
  CacheRuleChains rules = SplitCacheRules(site);
  // The default goes after the site's own rules, whose chains here carry the action "return";
  // placed earlier, it would come ahead of the specific rules.
  std::string with_lifetime = rules.with_lifetime + getDefaultCacheChain(site);
  std::string table;
  if (!with_lifetime.empty()) {
    table = fmt::format(R"(		<table name='cache-setting'>
{chains}		</table>
)",
                        fmt::arg("chains", with_lifetime));
  }
  // Rules without a lifetime are handed back as bare chains outside the table. The table text
  // stays empty when there is neither a rule with a lifetime nor a default.
  return {std::move(rules.without_lifetime), table};
}

ForcedHttpsChains BuildForcedHttpsChains(const SiteSnapshot& site) {
  // If the domain list could not be read, all three texts stay empty.
  if (!site.domains_error.ok()) return {};
  DomainWalk walk;
  for (const DomainValue& row : site.domains) WalkDomain(site, row, walk);
  ForcedHttpsChains chains;
  if (!walk.redirect_map.empty()) {
    chains.redirect_map = fmt::format(R"(			<chain  action='continue'>
				<mark_map_redirect  v='{map}'></mark_map_redirect>
			</chain>
)",
                                      fmt::arg("map", walk.redirect_map));
  }
  chains.upgrade = UpgradeChain(walk);
  // HstsMonths runs even when no host has HSTS on, so its log line appears for every site whose
  // domains were read.
  chains.hsts = HstsChain(walk, HstsMonths(site));
  return chains;
}

std::string BuildWebpChains(const SiteSnapshot& site) {
  return processVhostConfig(site, "webp", [](const std::string& value, int64_t) {
    auto webp = DecodeRow<WebpConfig>(value, "webp config json unmarshal error,err= %s\n");
    if (!webp) return std::string();
    return fmt::format(R"(			<chain action='continue'>
				<acl_file_ext icase='1' split='|'>{suffix}</acl_file_ext>
				<mark_webp quality='{quality}'></mark_webp>
			</chain>
)",
                       fmt::arg("suffix", webp->PictureSuffix), fmt::arg("quality", webp->Quality));
  });
}

std::string BuildJsModuleChains(const SiteSnapshot& site) {
  // The node kind is copied into the callback, which tests it for each row.
  auto render = [kind = site.env.node_kind](const std::string& value, int64_t) {
    auto module = DecodeRow<JSModuleExtendConfig>(
        value, "js module extend config json unmarshal error,err= %s\n");
    if (!module || !AppliesTo(module->NodeType, kind)) return std::string();
    std::string url;
    // An empty Url drops the condition, leaving a chain that is not limited by URL.
    if (!module->Url.empty()) {
      url = fmt::format("\t\t\t\t<acl_url  nc='1'><![CDATA[{}]]></acl_url>\n", module->Url);
    }
    // Config is escaped because it sits inside an XML attribute, where raw markup characters would
    // break the rule file.
    return fmt::format(R"(			<chain action='continue'>
{url}				<mark_js  module='etc/js_module_extend/{file}' config='{config}'></mark_js>
			</chain>
)",
                       fmt::arg("url", url), fmt::arg("file", module->FileName),
                       fmt::arg("config", EscapeHtml(module->Config)));
  };
  return processVhostConfig(site, "js_module_extend_config", render);
}

std::string BuildGzipChain(const SiteSnapshot& site) {
  Result<std::string> value = site.Value("gzip");
  if (!value.ok()) return {};
  std::string pattern;
  std::string_view words = *value;
  for (size_t start = 0; start <= words.size();) {
    // The search result is capped at the text's length, so the last word needs no comma. For
    // "js,css" the words end at 2 and 6, then start becomes 7 and the loop stops. Empty words add
    // nothing, and blanks are not trimmed, so " css" counts as unknown.
    size_t comma = std::min(words.find(',', start), words.size());
    pattern += GzipAlternative(words.substr(start, comma - start));
    start = comma + 1;
  }
  while (pattern.ends_with('|')) pattern.pop_back();
  // With no known word there must be no chain, since an empty expression would not restrict the
  // content type.
  if (pattern.empty()) return {};
  return fmt::format(R"(			<chain  action='continue'  name='gzip'>
				<acl_header header='Content-Type' regex='1'><![CDATA[{pattern}]]></acl_header>
				<mark_response_flag   flagvalue='gzip'></mark_response_flag>
			</chain>
)",
                     fmt::arg("pattern", pattern));
}

std::string BuildCorsChains(const SiteSnapshot& site) {
  return processVhostConfig(site, "cors", [](const std::string& value, int64_t) {
    auto cors = DecodeRow<CorsConfig>(value, "cors config json unmarshal error,err= %s\n");
    if (!cors) return std::string();
    // The pairs refer to the strings inside cors rather than copying them, so the array must not
    // outlive the decoded record.
    const std::pair<const char*, const std::string&> headers[] = {
        {"Access-Control-Allow-Origin", cors->AllowOrigin},
        {"Access-Control-Allow-Methods", cors->AllowMethods},
        {"Access-Control-Allow-Headers", cors->AllowHeaders},
        {"Access-Control-Expose-Headers", cors->ExposeHeaders},
        {"Access-Control-Max-Age", cors->MaxAge},
    };
    // Stays empty when no header is set; the chain is then still written, just without marks.
    std::string marks;
    for (const auto& [header, field] : headers) {
      if (field.empty()) continue;
      marks +=
          fmt::format("<mark_add_header  attr='{}' val='{}'></mark_add_header>\n", header, field);
    }
    return fmt::format(R"(<chain action='continue'>
{marks}</chain>)",
                       fmt::arg("marks", marks));
  });
}

std::string BuildHttpOnlyChain(const SiteSnapshot& site) {
  Result<std::string> value = site.Value("http_only");
  // An item that is missing, empty or has its flag off gives no chain at all, rather than one with
  // http_only='0'.
  if (!value.ok() || value->empty() || !HttpOnlyOn(*value)) return {};
  return R"(			<chain  action='continue' name='http_only'>
				<mark_cookie   cookie='.' http_only='1'></mark_cookie>
			</chain>
)";
}

}  // namespace qv
