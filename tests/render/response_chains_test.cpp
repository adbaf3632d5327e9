/*
 * Checks the chain text built from a site snapshot, one setting at a time and then joined in a
 * rendered file. Most tests are tables for RunCases: a case gives a name, a builder, the stored
 * items, the expected text and, where needed, the expected log and the domains. Small wrappers
 * pick one string out of a builder that returns several. Expected texts are spelled out in full,
 * since blanks and line feeds count. The last fixture renders one filled site for two kinds of
 * node.
 */
#include "render/response_chains.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <pugixml.hpp>
#include <vector>

#include "chains_fixture.h"
#include "render/access_file.h"
#include "test_support.h"

namespace qv {
namespace {

using test::CaptureLog;
using ::testing::HasSubstr;
using ::testing::Not;

using test::Case;
using test::Domain;
using test::Family;
using test::Item;

// One call builds request chains and a response table. Each wrapper shows one of them, so a rule
// can be seen present on one side and absent on the other.
std::string NoCache(const SiteSnapshot& site) { return BuildCacheChains(site).no_cache; }
std::string CacheTable(const SiteSnapshot& site) { return BuildCacheChains(site).setting_table; }
std::string Upgrade(const SiteSnapshot& site) { return BuildForcedHttpsChains(site).upgrade; }
std::string RedirectMap(const SiteSnapshot& site) {
  return BuildForcedHttpsChains(site).redirect_map;
}
std::string Hsts(const SiteSnapshot& site) { return BuildForcedHttpsChains(site).hsts; }
// The family on the node of `router_flag`.
Family JsModules(int64_t router_flag) {
  return [router_flag](const SiteSnapshot& site) {
    // The snapshot is const and the node kind has to differ, so it is changed on a copy.
    SiteSnapshot on_node = site;
    on_node.env.node_kind = static_cast<NodeKind>(router_flag);
    return BuildJsModuleChains(on_node);
  };
}

class ResponseChainsTest : public test::ChainsTest {};

std::string CacheSetting(const std::string& chains) {
  return "\t\t<table name='cache-setting'>\n" + chains + "\t\t</table>\n";
}

// The cache rule of record id 4 and what it becomes on each side.
const Item kImageRule = {
    "cache", R"({"model":"file","value":"jpg|png","second":3600,"force":1,"ignoreparameters":"t"})",
    4};
// Force 1 makes the 3600 seconds appear twice, in the cache mark with static='1' and in a
// Cache-Control header. Without force there is static='0' and no header, as in html_60.
const std::string kImageChain =
    "\t\t\t<chain  action='return'>\n\t\t\t\t<acl_file_ext  split='|'>jpg|png</acl_file_ext>\n"
    "\t\t\t\t<mark_cache_control   static='1' max_age='3600'></mark_cache_control>\n"
    "\t\t\t\t<mark_add_header   attr='Cache-Control' val='max-age=3600'></mark_add_header>\n"
    "\t\t\t</chain>\n";
// The 4 in the name is the record id. No line feed follows the closing tag, so the next chain in a
// file starts on the same line.
const std::string kImageStripping =
    "\t\t\t<chain  action='continue'  name='cache[4]'>\n"
    "\t\t\t\t<acl_file_ext  split='|'>jpg|png</acl_file_ext>\n"
    "\t\t\t\t<mark_remove_param  params='t' raw='0' nc='0'></mark_remove_param>\n</chain>";
const Item kApiNoCache = {"cache", R"({"model":"url","value":"^/api/","second":0})", 5};
const std::string kApiNoCacheChain =
    "\t\t\t<chain  action='continue'>\n\t\t\t\t<acl_url nc='1'><![CDATA[^/api/]]></acl_url>\n"
    "\t\t\t\t<mark_flag  no_cache='1' ></mark_flag>\n\t\t\t</chain>\n";
const std::string kDefaultNoCache =
    "\t\t\t<chain action='continue' name='default-cache'>\n"
    "\t\t\t\t<mark_response_flag  flagvalue='nocache,'></mark_response_flag>\t\t\t</chain>\n";

// A lifetime above 0 makes a table entry; a missing or zero one makes a request chain instead.
// Rules keep their row order, and the default lifetime follows them even when its item is listed
// first.
TEST_F(ResponseChainsTest, CacheRulesSplitBySide) {
  // The rule has no second field, which counts as 0, so the identity flag is added to a chain that
  // also carries the no-cache flag.
  const std::string api_identity =
      "\t\t\t<chain  action='continue'>\n\t\t\t\t<acl_url nc='1'><![CDATA[^/api/]]></acl_url>\n"
      "\t\t\t\t<mark_flag  no_cache='1' ></mark_flag>\n"
      "\t\t\t\t <mark_response_flag   flagvalue='identity_encoding,'></mark_response_flag>\n"
      "\t\t\t</chain>\n";
  const std::string html_60 =
      "\t\t\t<chain  action='return'>\n\t\t\t\t<acl_url nc='1'><![CDATA[\\.html$]]></acl_url>\n"
      "\t\t\t\t<mark_cache_control   static='0' max_age='60'></mark_cache_control>\n"
      "\t\t\t</chain>\n";
  // The raw literal keeps both backslashes and JSON decoding leaves one. The capitalised names
  // show that field names match in either case.
  const Item html = {"cache", R"({"Model":"url","Value":"\\.html$","Second":60})", 2};
  // The lifetimes need opposite types. A cache rule wants a number, so the quoted 60 drops its row
  // silently; default-cache wants text, so a bare 600 is logged as an error. Text 0 gives the
  // nocache flag, text 600 gives max_age, and empty text gives nothing.
  RunCases({
      {"nothing set", CacheTable, {}, ""},
      {"a lifetime goes to the table only", CacheTable, {kImageRule}, CacheSetting(kImageChain)},
      {"a lifetime adds no request chain", NoCache, {kImageRule}, ""},
      {"no lifetime: a request chain only", NoCache, {kApiNoCache}, kApiNoCacheChain},
      {"no lifetime makes no table", CacheTable, {kApiNoCache}, ""},
      {"identity encoding",
       NoCache,
       {{"cache", R"({"model":"url","value":"^/api/","identity_encoding":1})"}},
       api_identity},
      {"no forced header without force; row order kept; broken rows skipped silently",
       CacheTable,
       {html, {"cache", R"({"second":"60"})", 3}, kImageRule},
       CacheSetting(html_60 + kImageChain)},
      {"default lifetime 0 alone makes the table",
       CacheTable,
       {{"default-cache", R"({"second":"0"})"}},
       CacheSetting(kDefaultNoCache)},
      {"default lifetime comes last",
       CacheTable,
       {{"default-cache", R"({"second":"600"})"}, kImageRule},
       CacheSetting(kImageChain +
                    "\t\t\t<chain action='continue' name='default-cache'>\n"
                    "\t\t\t\t<mark_cache_control   max_age='600'></mark_cache_control>\n"
                    "\t\t\t</chain>\n")},
      {"empty default lifetime", CacheTable, {{"default-cache", R"({"second":""})"}}, ""},
      {"broken default lifetime is printed",
       CacheTable,
       {{"default-cache", R"({"second":600})"}},
       "",
       "default-cache unmarshal error,err[field \"second\": cannot decode number into string]\n"},
  });
}

TEST_F(ResponseChainsTest, UnreadableCacheRowIsSkippedSilently) {
  AddItems({{"default-cache", R"({"second":"0"})"}});
  site_.items["cache"].push_back(ItemRow{9, std::nullopt});  // NULL in the store
  CaptureLog log;
  // The default chain must survive: an unreadable rule costs only itself, not the table.
  EXPECT_EQ(CacheTable(site_), CacheSetting(kDefaultNoCache));
  EXPECT_EQ(log.Out(), "");
}

// A chain needs a nonzero force and a nonempty ignoreparameters; the lifetime plays no part. Force
// 2 without a second field therefore gives a chain. A rule without a model is matched by URL. The
// text [1] is valid JSON but not an object, and yields nothing.
TEST_F(ResponseChainsTest, ParameterStripping) {
  RunCases({
      {"forced rule with parameters", BuildRemoveParamChains, {kImageRule}, kImageStripping},
      {"URL rule: two blanks before nc, also without a lifetime",
       BuildRemoveParamChains,
       {{"cache", R"({"value":"^/a","force":2,"ignoreparameters":"x,y"})", 7}},
       "\t\t\t<chain  action='continue'  name='cache[7]'>\n"
       "\t\t\t\t<acl_url  nc='1'><![CDATA[^/a]]></acl_url>\n"
       "\t\t\t\t<mark_remove_param  params='x,y' raw='0' nc='0'></mark_remove_param>\n</chain>"},
      {"not forced",
       BuildRemoveParamChains,
       {{"cache", R"({"value":"^/a","second":0,"ignoreparameters":"t"})"}},
       ""},
      {"no parameters", BuildRemoveParamChains, {{"cache", R"({"value":"^/a","force":1})"}}, ""},
      {"broken row", BuildRemoveParamChains, {{"cache", "[1]"}}, ""},
  });
}

TEST_F(ResponseChainsTest, CacheFreshness) {
  auto chain = [](const std::string& attributes) {
    return "\t\t\t<chain  action='continue'>\n\t\t\t\t<mark_min_obj_verified   " + attributes +
           "></mark_min_obj_verified>\n\t\t\t</chain>\n";
  };
  // An object gives time and hard, while a bare number is the time alone and gets no hard
  // attribute. The 13-digit time exceeds 32 bits and must come out unchanged.
  RunCases({
      {"not set", BuildCacheFlushTimeChain, {}, ""},
      {"time and hardness",
       BuildCacheFlushTimeChain,
       {{"cache-flush-time", R"({"time":1700000000123,"hard":1})"}},
       chain("v='1700000000123' hard='1'")},
      {"older bare time",
       BuildCacheFlushTimeChain,
       {{"cache-flush-time", "1699999999"}},
       chain("v='1699999999'")},
  });
}

// Each known word becomes one bracketed alternative, joined by bars in the order given. With no
// known word there is no chain, as an empty regular expression would match every type.
TEST_F(ResponseChainsTest, Compression) {
  auto chain = [](const std::string& pattern) {
    return "\t\t\t<chain  action='continue'  name='gzip'>\n"
           "\t\t\t\t<acl_header header='Content-Type' regex='1'><![CDATA[" +
           pattern +
           "]]></acl_header>\n"
           "\t\t\t\t<mark_response_flag   flagvalue='gzip'></mark_response_flag>\n"
           "\t\t\t</chain>\n";
  };
  // "JS, css,html," splits into JS, css with a leading blank, html and an empty word. Only html
  // matches exactly, which gives (text/ht*). Repeated words are not merged.
  RunCases({
      {"not set", BuildGzipChain, {}, ""},
      {"empty", BuildGzipChain, {{"gzip", ""}}, ""},
      {"known words in order",
       BuildGzipChain,
       {{"gzip", "css,js,png"}},
       chain("(text/css)|(javascript)")},
      {"unknown words only", BuildGzipChain, {{"gzip", "png"}}, ""},
      {"words compared exactly", BuildGzipChain, {{"gzip", "JS, css,html,"}}, chain("(text/ht*)")},
      {"a word twice", BuildGzipChain, {{"gzip", "js,js"}}, chain("(javascript)|(javascript)")},
  });
}

// The field must come to exactly 1, as a number or as text. Text is read by its leading digits, so
// "1s" counts as 1, while the number 2 leaves the flag off. A bare 1 without an object gives
// nothing.
TEST_F(ResponseChainsTest, CookieFlag) {
  const std::string on =
      "\t\t\t<chain  action='continue' name='http_only'>\n"
      "\t\t\t\t<mark_cookie   cookie='.' http_only='1'></mark_cookie>\n\t\t\t</chain>\n";
  RunCases({
      {"not set", BuildHttpOnlyChain, {}, ""},
      {"text 1", BuildHttpOnlyChain, {{"http_only", R"({"cookie":"1"})"}}, on},
      {"number 1", BuildHttpOnlyChain, {{"http_only", R"({"Cookie":1})"}}, on},
      {"leading digits of the text", BuildHttpOnlyChain, {{"http_only", R"({"cookie":"1s"})"}}, on},
      {"text 0", BuildHttpOnlyChain, {{"http_only", R"({"cookie":"0"})"}}, ""},
      {"number 2", BuildHttpOnlyChain, {{"http_only", R"({"cookie":2})"}}, ""},
      {"not JSON", BuildHttpOnlyChain, {{"http_only", "1"}}, ""},
      {"empty", BuildHttpOnlyChain, {{"http_only", ""}}, ""},
  });
}

// Header order is fixed and does not follow the JSON: maxage is first in the item but last in the
// output. Absent fields give no header. The maximum age must be text, so a bare 600 drops the row
// with a log line.
TEST_F(ResponseChainsTest, CrossOriginHeaders) {
  RunCases({
      {"every header in order; rows joined without a line feed",
       BuildCorsChains,
       {{"cors",
         R"({"maxage":"600","allowOrigin":"*","AllowMethods":"GET,POST",)"
         R"("allowheaders":"X-A","exposeheaders":"X-B"})",
         1},
        {"cors", R"({"allowmethods":"PUT"})", 2}},
       "<chain action='continue'>\n"
       "<mark_add_header  attr='Access-Control-Allow-Origin' val='*'></mark_add_header>\n"
       "<mark_add_header  attr='Access-Control-Allow-Methods' val='GET,POST'></mark_add_header>\n"
       "<mark_add_header  attr='Access-Control-Allow-Headers' val='X-A'></mark_add_header>\n"
       "<mark_add_header  attr='Access-Control-Expose-Headers' val='X-B'></mark_add_header>\n"
       "<mark_add_header  attr='Access-Control-Max-Age' val='600'></mark_add_header>\n"
       "</chain><chain action='continue'>\n"
       "<mark_add_header  attr='Access-Control-Allow-Methods' val='PUT'></mark_add_header>\n"
       "</chain>"},
      {"broken row is printed",
       BuildCorsChains,
       {{"cors", R"({"maxage":600})"}},
       "",
       "cors config json unmarshal error,err= field \"maxage\": cannot decode number into "
       "string\n"},
  });
}

// A missing quality is written as 0. The value 4294967296 is 2 to the power of 32, one above the
// largest unsigned 32-bit number, and must be reported rather than wrapped round to 0.
TEST_F(ResponseChainsTest, ImageConversion) {
  RunCases({
      {"each row",
       BuildWebpChains,
       {{"webp", R"({"picturesuffix":"jpg|png","quality":80})", 1},
        {"webp", R"({"PictureSuffix":"gif"})", 2}},
       "\t\t\t<chain action='continue'>\n"
       "\t\t\t\t<acl_file_ext icase='1' split='|'>jpg|png</acl_file_ext>\n"
       "\t\t\t\t<mark_webp quality='80'></mark_webp>\n\t\t\t</chain>\n"
       "\t\t\t<chain action='continue'>\n"
       "\t\t\t\t<acl_file_ext icase='1' split='|'>gif</acl_file_ext>\n"
       "\t\t\t\t<mark_webp quality='0'></mark_webp>\n\t\t\t</chain>\n"},
      {"quality beyond 32 bits is printed",
       BuildWebpChains,
       {{"webp", R"({"picturesuffix":"jpg","quality":4294967296})"}},
       "",
       "webp config json unmarshal error,err= field \"quality\": cannot decode number into "
       "integer (out of range)\n"},
  });
}

TEST_F(ResponseChainsTest, ScriptModulesByNodeKind) {
  // The config holds the five characters that XML reserves, with the inner double quotes escaped
  // for JSON, so decoding has to come before XML escaping.
  auto module = [](int node_type) {
    return Item{"js_module_extend_config",
                R"({"config":"a<b>'c'&\"d\"","filename":"m.js","nodetype":)" +
                    std::to_string(node_type) + "}"};
  };
  // The attribute stands in single quotes, so a bare single quote in the config would end it
  // early; both kinds of quote become numeric references.
  const std::string chain =
      "\t\t\t<chain action='continue'>\n"
      "\t\t\t\t<mark_js  module='etc/js_module_extend/m.js' "
      "config='a&lt;b&gt;&#39;c&#39;&amp;&#34;d&#34;'></mark_js>\n\t\t\t</chain>\n";
  // Type 0 is for ordinary nodes, 1 for center nodes and 3 for both. Type 2 is written on none of
  // them, and a four-layer node gets no module from these types.
  struct Kind {
    int node_type;
    bool on_ordinary, on_center, on_four_layer;
  } kinds[] = {{0, true, false, false},
               {1, false, true, false},
               {3, true, true, false},
               {2, false, false, false}};
  for (const Kind& k : kinds) {
    RunCases({
        {"ordinary node", JsModules(0), {module(k.node_type)}, k.on_ordinary ? chain : ""},
        {"center node", JsModules(1), {module(k.node_type)}, k.on_center ? chain : ""},
        {"four-layer node", JsModules(2), {module(k.node_type)}, k.on_four_layer ? chain : ""},
    });
  }
  // The URL case has no nodetype, which counts as 0 and suits an ordinary node. 65536 is one above
  // the largest unsigned 16-bit number; wrapped round to 0 it would pass for an ordinary node's
  // module.
  RunCases({
      {"URL condition",
       JsModules(0),
       {{"js_module_extend_config", R"({"url":"^/x","config":"c","fileName":"f.js"})"}},
       "\t\t\t<chain action='continue'>\n\t\t\t\t<acl_url  nc='1'><![CDATA[^/x]]></acl_url>\n"
       "\t\t\t\t<mark_js  module='etc/js_module_extend/f.js' config='c'></mark_js>\n"
       "\t\t\t</chain>\n"},
      {"node type beyond 16 bits is printed",
       JsModules(0),
       {{"js_module_extend_config", R"({"nodetype":65536})"}},
       "",
       "js module extend config json unmarshal error,err= field \"nodetype\": cannot decode "
       "number into integer (out of range)\n"},
  });
}

// Logged when the site has no https item: the failed lookup, then the default of one month. Cases
// whose result is empty expect it too, because it does not depend on a chain being written.
constexpr char kNoHttps[] = "get vhost config https err[not found]\nthe month is  1\n";

std::string Forced(bool on) { return on ? R"({"force_ssl":1})" : R"({"force_ssl":0})"; }

TEST_F(ResponseChainsTest, HttpsUpgrade) {
  const std::string rewrite =
      " \t\t\t\t<mark_url_rewrite  url='^http://(.*)$' dst='https://$1' nc='1' "
      "code='301'></mark_url_rewrite>\n\t\t\t</chain>\n";
  // With *.example.com forced, a.example.com is under it but not forced, so the reversed condition
  // exempts it. b.example.com is forced and joins the matching list; c.other.com is under no
  // forced wildcard and needs no mention. *example.com lacks the dot and is compared as literal
  // text, so x.*example.com counts as under it and y.example.com does not. A bar ends each host,
  // the last one included.
  RunCases({
      {"no domains", Upgrade, {}, "", kNoHttps},
      {"hosts under a forced wildcard that are not forced are exempt",
       Upgrade,
       {},
       " \t\t\t<chain  action='continue'>\n"
       " \t\t\t\t<acl_wide_host revers = '1' v='a.example.com|'></acl_wide_host>\n"
       " \t\t\t\t<acl_wide_host v='*.example.com|b.example.com|'></acl_wide_host>\n" +
           rewrite,
       kNoHttps,
       {{"*.example.com", "1.1.1.1", Forced(true)},
        {"a.example.com", "1.1.1.1", Forced(false)},
        {"b.example.com", "1.1.1.1", Forced(true)},
        {"c.other.com", "1.1.1.1", Forced(false)}}},
      {"a wildcard without its dot stands for itself",
       Upgrade,
       {},
       " \t\t\t<chain  action='continue'>\n"
       " \t\t\t\t<acl_wide_host revers = '1' v='x.*example.com|'></acl_wide_host>\n"
       " \t\t\t\t<acl_wide_host v='*example.com|'></acl_wide_host>\n" +
           rewrite,
       kNoHttps,
       {{"*example.com", "1.1.1.1", Forced(true)},
        {"x.*example.com", "1.1.1.1", Forced(false)},
        {"y.example.com", "1.1.1.1", Forced(false)}}},
      {"rows without a domain, a value or settings are left out",
       Upgrade,
       {},
       "",
       kNoHttps,
       {{"", "1.1.1.1", Forced(true)}, {"a.com", "", Forced(true)}, {"b.com", "1.1.1.1", ""}}},
  });
}

TEST_F(ResponseChainsTest, RedirectMap) {
  // A value is a redirect if it starts with 301 or 302 and a blank, so 303 and a 301 run together
  // with its target are left out. Settings do not matter: a.com has none, c.com is forced to
  // HTTPS, and both are listed. A line feed ends each entry.
  RunCases({
      {"redirecting values, with or without settings",
       RedirectMap,
       {},
       "\t\t\t<chain  action='continue'>\n\t\t\t\t<mark_map_redirect  "
       "v='a.com|301 https://b.com/\nc.com|302 http://d.com/\n'></mark_map_redirect>\n"
       "\t\t\t</chain>\n",
       kNoHttps,
       {{"a.com", "301 https://b.com/", ""},
        {"e.com", "303 x", ""},
        {"f.com", "301https://g.com/", ""},
        {"c.com", "302 http://d.com/", Forced(true)}}},
  });
}

// A month counts as 30 days: 30 times 86400 seconds is 2592000, and 6 months give 15552000. A
// month count of 0, a missing item and a broken one all fall back to one month.
TEST_F(ResponseChainsTest, Hsts) {
  auto chain = [](const std::string& exempt, const std::string& hosts, const std::string& age) {
    std::string out = " \t\t\t<chain  action='continue'>\n";
    if (!exempt.empty()) {
      out += " \t\t\t\t<acl_wide_host revers = '1' v='" + exempt + "'></acl_wide_host>\n";
    }
    return out + " \t\t\t\t<acl_wide_host v='" + hosts +
           "'></acl_wide_host>\n"
           "\t\t\t\t<mark_add_header   attr='Strict-Transport-Security' val='max-age=" +
           age + "'></mark_add_header>\n\t\t\t</chain>\n";
  };
  const std::vector<Domain> one_host = {{"a.com", "1.1.1.1", R"({"hsts":1})"}};
  // The log tells the fallbacks apart: a failed lookup for a missing item, a decoding error for a
  // broken one, and just the month for 0. In the wildcard case a.w.com is exempt although it is
  // forced to HTTPS, and *.w.com is listed although it is not.
  RunCases({
      {"no item: one month", Hsts, {}, chain("", "a.com|", "2592000"), kNoHttps, one_host},
      {"months from the item",
       Hsts,
       {{"https", R"({"hsts":6})"}},
       chain("", "a.com|", "15552000"),
       "the month is  6\n",
       one_host},
      {"0 months is one",
       Hsts,
       {{"https", R"({"hsts":0})"}},
       chain("", "a.com|", "2592000"),
       "the month is  1\n",
       one_host},
      {"broken item is printed and one month used",
       Hsts,
       {{"https", R"({"hsts":"6"})"}},
       chain("", "a.com|", "2592000"),
       "https unmarshal error [field \"hsts\": cannot decode string into integer]\n"
       "the month is  1\n",
       one_host},
      {"hosts under an HSTS wildcard are exempt; forcing is independent",
       Hsts,
       {},
       chain("a.w.com|", "*.w.com|b.w.com|", "2592000"),
       kNoHttps,
       {{"*.w.com", "1.1.1.1", R"({"hsts":1,"force_ssl":0})"},
        {"a.w.com", "1.1.1.1", R"({"hsts":0,"force_ssl":1})"},
        {"b.w.com", "1.1.1.1", R"({"hsts":1})"}}},
      {"no HSTS host", Hsts, {}, "", kNoHttps, {{"a.com", "1.1.1.1", Forced(true)}}},
  });
}

// The failing setting is echoed in the log, so the stored key must be masked first. The domain
// message stands ahead of the https lines because the domains are read before the item.
TEST_F(ResponseChainsTest, BrokenDomainSettingIsPrintedWithoutItsKey) {
  RunCases({
      {"the row is left out, the others stay",
       Upgrade,
       {},
       " \t\t\t<chain  action='continue'>\n"
       " \t\t\t\t<acl_wide_host v='b.com|'></acl_wide_host>\n"
       " \t\t\t\t<mark_url_rewrite  url='^http://(.*)$' dst='https://$1' nc='1' "
       "code='301'></mark_url_rewrite>\n\t\t\t</chain>\n",
       "site[s1] domain[a.com] public setting[{\"sslkey\":\"******\",\"force_ssl\":\"1\"}] json "
       "unmarshal err[field \"force_ssl\": cannot decode string into integer]\n" +
           std::string(kNoHttps),
       {{"a.com", "1.1.1.1", R"({"sslkey":"PRIVATE KEY","force_ssl":"1"})"},
        {"b.com", "1.1.1.1", Forced(true)}}},
  });
}

TEST_F(ResponseChainsTest, UnreadableDomainsEmptyForcedHttps) {
  // This domain would fill all three pieces, with a redirect value and both settings on, so empty
  // results can come only from the error set next.
  AddDomains({{"a.com", "301 https://b.com/", R"({"force_ssl":1,"hsts":1})"}});
  site_.domains_error = Status::Error("no such table: domain");
  CaptureLog log;
  ForcedHttpsChains chains = BuildForcedHttpsChains(site_);
  EXPECT_EQ(chains.upgrade + chains.redirect_map + chains.hsts, "");
  // Not even the month line appears, so the builder stops before it comes to the https item.
  EXPECT_EQ(log.Out(), "");
}

// A site with every response-side item and forced-HTTPS domains.
class WholeFileTest : public ResponseChainsTest {
 protected:
  void SetUp() override {
    ResponseChainsTest::SetUp();
    // Node type 3 puts the script module on ordinary and center nodes alike, so its chain is
    // expected in both files.
    AddItems({kImageRule,
              kApiNoCache,
              {"default-cache", R"({"second":"0"})"},
              {"cache-flush-time", R"({"time":5,"hard":0})"},
              {"gzip", "js"},
              {"http_only", R"({"cookie":1})"},
              {"cors", R"({"allowOrigin":"*"})"},
              {"webp", R"({"picturesuffix":"jpg","quality":75})"},
              {"js_module_extend_config", R"({"config":"a&b","filename":"m.js","nodetype":3})"},
              {"https", R"({"hsts":2})"}});
    // a.com feeds the upgrade and HSTS, b.com the redirect map.
    AddDomains(
        {{"a.com", "1.1.1.1", R"({"force_ssl":1,"hsts":1})"}, {"b.com", "301 https://a.com/", ""}});
  }
};

TEST_F(WholeFileTest, EveryItemKindInItsPlace) {
  const std::string flush =
      "\t\t\t<chain  action='continue'>\n"
      "\t\t\t\t<mark_min_obj_verified   v='5' hard='0'></mark_min_obj_verified>\n"
      "\t\t\t</chain>\n";
  const std::string upgrade =
      " \t\t\t<chain  action='continue'>\n \t\t\t\t<acl_wide_host v='a.com|'></acl_wide_host>\n"
      " \t\t\t\t<mark_url_rewrite  url='^http://(.*)$' dst='https://$1' nc='1' "
      "code='301'></mark_url_rewrite>\n\t\t\t</chain>\n";
  const std::string redirect_map =
      "\t\t\t<chain  action='continue'>\n"
      "\t\t\t\t<mark_map_redirect  v='b.com|301 https://a.com/\n'></mark_map_redirect>\n"
      "\t\t\t</chain>\n";
  const std::string webp =
      "\t\t\t<chain action='continue'>\n"
      "\t\t\t\t<acl_file_ext icase='1' split='|'>jpg</acl_file_ext>\n"
      "\t\t\t\t<mark_webp quality='75'></mark_webp>\n\t\t\t</chain>\n";
  const std::string js =
      "\t\t\t<chain action='continue'>\n"
      "\t\t\t\t<mark_js  module='etc/js_module_extend/m.js' config='a&amp;b'></mark_js>\n"
      "\t\t\t</chain>\n";
  const std::string gzip =
      "\t\t\t<chain  action='continue'  name='gzip'>\n"
      "\t\t\t\t<acl_header header='Content-Type' regex='1'><![CDATA[(javascript)]]></acl_header>\n"
      "\t\t\t\t<mark_response_flag   flagvalue='gzip'></mark_response_flag>\n\t\t\t</chain>\n";
  const std::string cors =
      "<chain action='continue'>\n"
      "<mark_add_header  attr='Access-Control-Allow-Origin' val='*'></mark_add_header>\n"
      "</chain>";
  const std::string http_only =
      "\t\t\t<chain  action='continue' name='http_only'>\n"
      "\t\t\t\t<mark_cookie   cookie='.' http_only='1'></mark_cookie>\n\t\t\t</chain>\n";
  // The item's 2 months give 2 times 2592000, that is 5184000 seconds.
  const std::string hsts =
      " \t\t\t<chain  action='continue'>\n \t\t\t\t<acl_wide_host v='a.com|'></acl_wide_host>\n"
      "\t\t\t\t<mark_add_header   attr='Strict-Transport-Security' "
      "val='max-age=5184000'></mark_add_header>\n\t\t\t</chain>\n";
  // Joins the pieces in the order the renderer must keep. The cache-setting table stands ahead of
  // the response table BEGIN, whose first chain jumps to it by name.
  auto file = [&](bool center) {
    // A center node goes without parameter stripping, the upgrade, the redirect map, image
    // conversion, CORS, the cookie flag and HSTS. The other pieces are written on both kinds of
    // node.
    auto unless_center = [center](const std::string& text) { return center ? "" : text; };
    return "<config>\n\t<request action='allow'>\n\t\t<table name='BEGIN'>\n" + flush +
           unless_center(kImageStripping) + kApiNoCacheChain + unless_center(upgrade) +
           unless_center(redirect_map) + unless_center(webp) + js +
           "\t\t</table>\n\t</request>\n\t<response action='allow'>\n" +
           CacheSetting(kImageChain + kDefaultNoCache) +
           "\t\t<table name='BEGIN'>\n\t\t\t<chain action='table:cache-setting'></chain>" + gzip +
           unless_center(cors) + unless_center(http_only) + unless_center(hsts) +
           "\t\t</table>\n\t</response>\n</config>\n";
  };
  for (int64_t router_flag : {0, 1}) {
    SCOPED_TRACE(router_flag);
    // Made anew in each pass, so that the exact log comparison covers one render and not both.
    CaptureLog log;
    site_.env.node_kind = static_cast<NodeKind>(router_flag);
    std::string text = RenderVhostAccess(site_);
    EXPECT_EQ(text, file(router_flag == 1));
    // Matching text does not prove that the joined pieces are XML, so the result is parsed as
    // well.
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_string(text.c_str());
    EXPECT_TRUE(parsed) << parsed.description() << " at " << parsed.offset;
    // Built once per render, whichever pieces are written.
    EXPECT_EQ(log.Out(), "the month is  2\n");
  }
}

}  // namespace
}  // namespace qv
