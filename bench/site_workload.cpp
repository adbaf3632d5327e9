/*
 * Fills a store with identical sites that differ only in their names, so the cost of building one
 * does not depend on which one it is. `FillSites` builds the certificate setting once and hands it
 * to `AddSite` for each index, which writes the site, then its two domains, then the items of both
 * tables. With 2 site items and 50 rule items, that makes 55 store calls per site. The first
 * failing call ends the whole fill, and its status reaches the caller, who owns the transaction.
 */
#include "site_workload.h"

#include <fmt/format.h>

#include <iterator>
#include <nlohmann/json.hpp>

#include "store/site_items.h"
#include "store/site_tables.h"

namespace qv::bench {
namespace {

// One configuration item as the store takes it. Names repeat within a table, so an entry is told
// apart by its name and id together; a new entry needs an id not yet used under its name.
struct Item {
  const char* name;
  int64_t id;
  const char* value;
};

// Values of the shapes the master sends; the same for every site.
constexpr Item kRuleItems[] = {
    {"advanced", 1,
     R"({"jump_type":1,"rules":[{"name":"url","value":{"url":"^/admin/"}},)"
     R"({"name":"srcs","revers":1,"value":{"val":"10.0.0.0/8"}}]})"},
    {"advanced", 2,
     R"j({"jump_type":7,"rules":[{"name":"user-agent","value":{"val":"(curl|wget)"}}]})j"},
    {"advanced", 3, R"({"jump_type":1,"rules":[{"name":"meth","value":{"val":"PUT"}}]})"},
    {"advanced", 4,
     R"({"jump_type":0,"rules":[{"name":"referer","value":{"val":"^https?://partner\\.example/"}}]})"},
    {"advanced", 5,
     R"({"jump_type":0,"rules":[{"name":"file_ext","value":{"file_ext":"mp4|flv"}},)"
     R"({"name":"host","value":{"host":"10.1.1.1","port":"8080","life_time":"30"}}]})"},
    {"advanced", 6,
     R"({"jump_type":1,"rules":[{"name":"header_mapper","value":{"name":"_geo","value":"KP|IR"}}]})"},
    {"advanced", 7,
     R"({"jump_type":0,"rules":[{"name":"redirect",)"
     R"("value":{"host":"^/old/(.*)$","target":"/new/$1","code":"301"}}]})"},
    {"advanced", 8,
     R"({"jump_type":7,"rules":[{"name":"path_sign",)"
     R"("value":{"sign":"sign","expire":"t","key":"bench-sign-key","file":"1"}}]})"},
    {"advanced", 100001,
     R"({"jump_type":1,"rules":[{"name":"url","value":{"url":"\\.(bak|sql)$"}}]})"},
    {"advanced", 100002,
     R"({"jump_type":0,"rules":[{"name":"cc-white-url","value":{"url":"^/health"}}]})"},
    {"redirect", 1, R"({"host":"^/shop$","target":"/shop/","code":301})"},
    {"redirect", 2,
     R"({"host":"^/blog/(.*)$","target":"https://blog.bench.example/$1","code":302})"},
    {"redirect", 3, R"({"host":"^/help$","target":"/support","code":301})"},
    {"redirect", 4, R"({"host":"^/m/(.*)$","target":"/mobile/$1","code":302})"},
    {"anti-referer", 1,
     R"({"target":"\\.(jpg|png|gif)$","referer":"*.bench.example","isblack":false})"},
    {"anti-referer", 2, R"({"target":"\\.mp4$","referer":"leech.example","isblack":true})"},
    {"anti-referer", 3, R"({"target":"\\.pdf$","referer":"*.partner.example","isblack":false})"},
    {"cache", 1,
     R"({"model":"file","value":"jpg|png|gif|webp","second":86400,"force":1,"ignoreparameters":"v"})"},
    {"cache", 2, R"({"model":"file","value":"css|js","second":3600,"force":0})"},
    {"cache", 3, R"({"model":"url","value":"^/static/","second":604800,"force":1})"},
    {"cache", 4, R"({"model":"url","value":"^/api/","second":0,"force":0})"},
    {"cache", 5,
     R"({"model":"file","value":"mp4|m3u8|ts","second":2592000,"force":0,"identity_encoding":1})"},
    {"cache", 6, R"({"model":"url","value":"\\.php$","second":0,"force":0})"},
    {"cors", 1, R"({"allowOrigin":"*","allowMethods":"GET,HEAD,OPTIONS","maxAge":"600"})"},
    {"cors", 2,
     R"({"allowOrigin":"https://app.bench.example","allowHeaders":"Authorization",)"
     R"("exposeHeaders":"X-Request-Id"})"},
    {"flow-limit", 1, R"({"model":"url","url":"^/download/","speed":512})"},
    {"flow-limit", 2, R"({"model":"ip","url":"","speed":2048})"},
    {"flow-limit", 3, R"({"model":"group","url":"\\.iso$","speed":1024})"},
    {"webp", 1, R"({"picturesuffix":"jpg|jpeg|png","quality":80})"},
    {"webp", 2, R"({"picturesuffix":"gif","quality":60})"},
    {"vhost-config", 1, "\t<!-- front fragment of the site -->"},
    {"vhost-config", 2, "\t<!-- second front fragment -->"},
    {"vhost-config", 100001, "\t<!-- back fragment of the site -->"},
    {"cc-black-url", 1, R"({"meth":"POST","url":"^/wp-login\\.php"})"},
    {"cc-black-url", 2, R"({"meth":"!GET","url":"^/xmlrpc\\.php"})"},
    {"cc-white-url", 1, "^/api/callback"},
    {"cc-white-url", 2, "^/static/"},
    {"place_black_white", 1, R"({"url":"^/vip/","place":"CN|US","stance":"white"})"},
    {"rtmp", 1, R"({"type":1,"url":"^/live/","rtmp":"rtmp://origin.bench.example/app"})"},
    {"anticc", 1, R"({"request":"60","second":"10","model":1})"},
    {"ipfrequency", 1, R"({"type":0,"time":200,"second":10,"exist_second":600})"},
    {"gzip", 1, "css,js,html"},
    {"default-cache", 1, R"({"second":"3600"})"},
    {"cache-flush-time", 1, R"({"time":1700000000,"hard":0})"},
    {"http_only", 1, R"({"cookie":"1"})"},
    {"uploadfile", 1, R"({"file":"php,asp,jsp,exe"})"},
    {"param_filter", 1, R"({"param":"1"})"},
    {"online", 1, R"({"type":1,"url":"^/\n^/index\\.html"})"},
    {"cc-white-ips", 1, "127.0.0.1|10.0.0.5"},
    {"blackip", 1, "192.0.2.1|192.0.2.2|198.51.100.0/24"},
};

// Kept apart from the rule items so that `RuleItemsPerSite` does not count them; `AddSite` writes
// them first.
constexpr Item kSiteItems[] = {
    {"https", 1, R"({"cipher":"ECDHE+AESGCM","protocols":"TLSv1.2 TLSv1.3","http2":1,"hsts":6})"},
    {"port", 1, R"({"port":"8080,8443s"})"},
};

// A PEM block of about 2 KB with base64-like lines of 64 characters.
std::string Pem(const char* label, int seed) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text = fmt::format("-----BEGIN {}-----\n", label);
  for (int line = 0; line < 31; ++line) {
    // Filler with the outline of a PEM block, not a real key or certificate. Because 13 and 64
    // share no factor, the 64 steps of a line use each letter of the alphabet once, and the next
    // line starts 7 letters further on. With seed 1 the first line picks indexes 1, 14, 27 and so
    // begins "BOb". The seed shifts the whole text, which keeps the certificate and the key
    // different.
    for (int i = 0; i < 64; ++i) text += kAlphabet[(line * 7 + i * 13 + seed) % kAlphabet.size()];
    text += '\n';
  }
  // For an 11-letter label such as "CERTIFICATE" the total is 28 + 31 * 65 + 26 = 2069 bytes.
  return text + fmt::format("-----END {}-----\n", label);
}

// Both PEM blocks travel inside one JSON object; `dump` escapes their line breaks, so the stored
// setting is a single line of a little over 4 KB.
std::string CertificateSetting() {
  nlohmann::json setting = {{"max_error_count", "3"},
                            {"error_try_time", "30"},
                            {"sslcsr", Pem("CERTIFICATE", 1)},
                            {"sslkey", Pem("PRIVATE KEY", 2)},
                            {"force_ssl", 1},
                            {"hsts", 1}};
  return setting.dump();
}

// The setting of the second host name, which carries no certificate or key.
constexpr const char* kPlainSetting = R"({"max_error_count":"3","hash":"ip_hash"})";

// Adds the half-open range from `begin` to `end` in table order and stops at the first item the
// store refuses; the items before it stay in the caller's transaction.
Status AddItems(Db& db, const std::string& site, const Item* begin, const Item* end) {
  for (const Item* item = begin; item != end; ++item) {
    Status status = vhost_configs::AddConfig(db, site, item->name, item->value, item->id);
    if (!status.ok()) return status;
  }
  return {};
}

Status AddSite(Db& db, const Node& node, int64_t index, const std::string& certificate_setting) {
  std::string site = SiteName(index);
  Status status = vhosts::AddVhost(db, node, site, 1, 0, 0, 0, 1);
  if (status.ok()) {
    status =
        domains::AddDomain(db, site, 1, CertificateDomain(site), "1.2.3.4", certificate_setting);
  }
  if (status.ok()) status = domains::AddDomain(db, site, 2, site, "5.6.7.8:8080", kPlainSetting);
  if (status.ok()) status = AddItems(db, site, std::begin(kSiteItems), std::end(kSiteItems));
  if (status.ok()) status = AddItems(db, site, std::begin(kRuleItems), std::end(kRuleItems));
  return status;
}

}  // namespace

std::string SiteName(int64_t index) { return fmt::format("s{}.bench.example", index); }

// The build benchmark derives the certificate file names from this function too, so the domain
// stored by `AddSite` and the files read back afterwards must both come from here.
std::string CertificateDomain(const std::string& site) { return "www." + site; }

// Taken from the table's size, so the count in the report follows when entries are added or
// removed.
int64_t RuleItemsPerSite() { return static_cast<int64_t>(std::size(kRuleItems)); }

// Indexes start at 1; with `sites` at zero or below, nothing is written and the result is ok.
Status FillSites(Db& db, const Node& node, int64_t sites) {
  std::string certificate_setting = CertificateSetting();
  for (int64_t i = 1; i <= sites; ++i) {
    if (Status status = AddSite(db, node, i, certificate_setting); !status.ok()) return status;
  }
  return {};
}

}  // namespace qv::bench
