/*
 * Turns the stored items of a node group into configuration texts for the web server. FindNgText
 * picks the text function by exact item name; that function decodes the value and returns the
 * complete text, with whatever else it needs coming from RenderEnv and NgInputs, so no state is
 * kept between calls. An empty result means there is nothing to write, which differs from a config
 * element without content. The listener, log rotation and module decoders at the end return
 * checked values instead of text, and the first two also feed text functions here.
 */
#include "render/node_group_files.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "render/challenge_pages.h"
#include "render/item_rows.h"
#include "util/file.h"
#include "util/log.h"

namespace qv {
namespace {

// --- item records ---------------------------------------------------------

// The ".blacktime" value.
struct Bltime {
  // Used twice: as bl_time in buildBltime and as the ipset timeout in IpsetTimeout. Zero or less
  // leaves both out.
  int64_t Time = 0;
  // Zero or less leaves the attack element out.
  int64_t Wh_time = 0;
  // Exactly 1 turns on the local report address; other numbers give an empty one.
  int64_t Sync = 0;
  static constexpr auto Fields() {
    return std::tuple{json::Field("Time", &Bltime::Time), json::Field("Wh_time", &Bltime::Wh_time),
                      json::Field("Sync", &Bltime::Sync)};
  }
};

// The ".cache" value. The sizes and the refresh time stay strings because they go into the
// attributes as stored.
struct NgCache {
  std::string Max_normal_size;
  std::string Max_intelligent_size;
  std::string Refresh_time;
  bool CachePart = false;
  static constexpr auto Fields() {
    using R = NgCache;
    return std::tuple{json::Field("Max_normal_size", &R::Max_normal_size),
                      json::Field("Max_intelligent_size", &R::Max_intelligent_size),
                      json::Field("Refresh_time", &R::Refresh_time),
                      json::Field("cache_part", &R::CachePart)};
  }
};

// The "_cache" value, with memory and disk amounts as the master wrote them, units included if
// there are any.
struct NodeCache {
  std::string Mem_cache;
  std::string Disk_cache;
  std::string Disk_cache_dir;
  static constexpr auto Fields() {
    using R = NodeCache;
    return std::tuple{json::Field("Mem_cache", &R::Mem_cache),
                      json::Field("Disk_cache", &R::Disk_cache),
                      json::Field("Disk_cache_dir", &R::Disk_cache_dir)};
  }
};

struct ErrorUrl {
  std::string Url;
  static constexpr auto Fields() { return std::tuple{json::Field("Url", &ErrorUrl::Url)}; }
};

// The ".iptables" value. Status 1 selects the iptables commands and 2 the ipset commands; other
// numbers select none.
struct Iptables {
  int64_t Status = 0;
  static constexpr auto Fields() { return std::tuple{json::Field("Status", &Iptables::Status)}; }
};

// File carries the module's bytes as base64.
struct JSModuleExtend {
  std::string Config;
  std::string FileName;
  std::string File;
  static constexpr auto Fields() {
    using R = JSModuleExtend;
    return std::tuple{json::Field("Config", &R::Config), json::Field("FileName", &R::FileName),
                      json::Field("File", &R::File)};
  }
};

struct Lifetime {
  std::string Keep_alive;
  std::string Connect_time_out;
  std::string Time_out;
  static constexpr auto Fields() {
    using R = Lifetime;
    return std::tuple{json::Field("Keep_alive", &R::Keep_alive),
                      json::Field("Connect_time_out", &R::Connect_time_out),
                      json::Field("Time_out", &R::Time_out)};
  }
};

// The ".logrotate" value. Log_rotate_time is a count whose unit depends on Log_type: minutes for
// "minute", hours for anything else, an empty type included.
struct LogValue {
  std::string Log_rotate_time;
  std::string Log_type;
  // A fresh record starts at seven days, while its other number starts at zero.
  int64_t Log_store_day = 7;
  int64_t Radio = 0;
  static constexpr auto Fields() {
    using R = LogValue;
    return std::tuple{
        json::Field("Log_rotate_time", &R::Log_rotate_time), json::Field("Log_type", &R::Log_type),
        json::Field("Log_store_day", &R::Log_store_day), json::Field("Radio", &R::Radio)};
  }
};

struct LongConnectValue {
  std::string Keep_alive_count;
  static constexpr auto Fields() {
    return std::tuple{json::Field("Keep_alive_count", &LongConnectValue::Keep_alive_count)};
  }
};

struct MaxPerIp {
  std::string Max_per_ip;
  int64_t Per_ip_deny = 0;
  std::string Max;
  static constexpr auto Fields() {
    using R = MaxPerIp;
    return std::tuple{json::Field("Max_per_ip", &R::Max_per_ip),
                      json::Field("Per_ip_deny", &R::Per_ip_deny), json::Field("Max", &R::Max)};
  }
};

struct MaxShowDataValue {
  std::string Count;
  static constexpr auto Fields() {
    return std::tuple{json::Field("Count", &MaxShowDataValue::Count)};
  }
};

// The "_router" value. An Out_ip of "-" counts as no address.
struct routerValue {
  std::string Out_ip;
  static constexpr auto Fields() { return std::tuple{json::Field("Out_ip", &routerValue::Out_ip)}; }
};

struct NgParamValue {
  std::string Paramvalue;
  std::string Paramname;
  static constexpr auto Fields() {
    return std::tuple{json::Field("Paramvalue", &NgParamValue::Paramvalue),
                      json::Field("Paramname", &NgParamValue::Paramname)};
  }
};

struct PlaceBlackWhite {
  std::string ViewGroupName;
  static constexpr auto Fields() {
    return std::tuple{json::Field("ViewGroupName", &PlaceBlackWhite::ViewGroupName)};
  }
};

// --- helpers --------------------------------------------------------------

// Standard base64 with padding; line breaks are allowed.
Result<std::string> DecodeBase64(std::string_view text) {
  // Owned by the pointer so that the context is freed on the error returns as well.
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(),
                                                                      EVP_ENCODE_CTX_free);
  if (!ctx) return Status::Error("base64: out of memory");
  EVP_DecodeInit(ctx.get());
  // Four characters decode to at most three bytes, and the extra three cover the rounding down.
  // Eight characters reserve 8 / 4 * 3 + 3 = 9 bytes for at most 6 decoded ones.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  auto* dest = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  int last = 0;
  // The update returns a negative number on bad input, while 0 and 1 are both successes. The final
  // call must come second, since it continues at the offset the update stored in `written`; it
  // fails when the input ends inside a group of four.
  if (EVP_DecodeUpdate(ctx.get(), dest, &written,
                       reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<int>(text.size())) < 0 ||
      EVP_DecodeFinal(ctx.get(), dest + written, &last) != 1) {
    return Status::Error("illegal base64 data");
  }
  // Cuts off the unused room: "QUI=" reserves 6 bytes and is cut to the 2 bytes "AB".
  out.resize(static_cast<size_t>(written + last));
  return out;
}

// Chooses the page for a challenge. A Model outside 1 to 3, including the 0 of a fresh record,
// gets the redirect page. Marks such as {{url}} stay in the text untouched.
std::string AnticcBody(const AnticcValue& anticc) {
  switch (anticc.Model) {
    case 1:
      return std::string(kCaptchaPage);
    case 2:
      return std::string(kScriptPage);
    case 3:
      return anticc.Custom;
    default:
      return std::string(kRedirectPage);
  }
}

// " timeout N " from the stored "bltime" item, or "" without one.
std::string IpsetTimeout(const Result<std::string>& value) {
  // Reached only for the ipset commands, so a missing item is reported just when its timeout would
  // matter. The block command then goes out without a timeout.
  if (!value.ok()) {
    Printf("get bltime err[%s]\n", value.status().message());
    return "";
  }
  std::optional<Bltime> bltime = DecodeRow<Bltime>(*value, "get bltime err[%s]\n");
  if (!bltime) return "";
  // The leading space separates the option from the ${ip} before it: a Time of 600 gives " timeout
  // 600 ".
  return bltime->Time > 0 ? fmt::sprintf(" timeout %d ", bltime->Time) : "";
}

// --- texts ----------------------------------------------------------------

std::string buildNgAnticc(const std::string& value, const RenderEnv&, const NgInputs&) {
  // No complaint format is passed, so an unreadable value yields no text and no message.
  std::optional<AnticcValue> anticc = DecodeRow<AnticcValue>(value);
  if (!anticc) return "";
  // The page goes into a CDATA section because it contains HTML tags, which the XML parser would
  // otherwise read as child elements of mark_anti_cc.
  return "<!--#start 500 -->\n\t<config>\n\t<request>\n\t\t<table name='ng-anticc'>\n" +
         fmt::sprintf("\t\t\t<mark_anti_cc request='%s' second='%s'  wl='1' fix_url='1'>\n",
                      anticc->Request, anticc->Second) +
         "\t\t\t<![CDATA[" + AnticcBody(*anticc) +
         "]]></mark_anti_cc>\n\t\t</table>\n\t</request>\n</config>\n";
}

// Builds three independent parts, each driven by its own field. Time 600, Wh_time 0 and Sync 1
// give the black-list check with a bl_time of 600, no attack element and the local report address.
std::string buildBltime(const std::string& value, const RenderEnv&, const NgInputs&) {
  std::optional<Bltime> bltime =
      DecodeRow<Bltime>(value, "build bltime  json unmarshal failed[%s]\n");
  if (!bltime) return "";
  std::string text = "<!--#start 500 -->\n\t<config>\n";
  // The check and its duration are added together, so neither appears without the other.
  if (bltime->Time > 0) {
    text +=
        "\t\t<request><table name='BEGIN'>\n\t\t<chain  action='continue' >\n"
        "\t\t\t<mark_check_black_list  > </mark_check_black_list>\n\t\t</chain>\n\t\t</table>\n"
        "\t\t</request>" +
        fmt::sprintf("\t\t<bl_time>%d</bl_time>\n", bltime->Time);
  }
  if (bltime->Wh_time > 0) {
    text += fmt::sprintf("\t\t<attack wl_time='%d' cc_key='__QVK'/>\n", bltime->Wh_time);
  }
  // The element is written in both cases; only its content depends on Sync.
  text += bltime->Sync == 1 ? "\t\t<report_url>http://127.0.0.1:3319/report</report_url>"
                            : "\t\t<report_url></report_url>\n";
  return text + "\t</config>";
}

// Writes the size and refresh attributes of the cache element, while buildNodeCache writes the
// memory and disk ones. The boolean is turned into 1 or 0 for the %d.
std::string buildCache(const std::string& value, const RenderEnv&, const NgInputs&) {
  std::optional<NgCache> cache =
      DecodeRow<NgCache>(value, "build cache  json unmarshal failed[%s]\n");
  if (!cache) return "";
  return "<!--#start 500 -->\n\t<config>\n" +
         fmt::sprintf(
             "\t<cache  max_cache_size='%s' max_bigobj_size='%s' refresh_time='%s' "
             "cache_part='%d'/>\n",
             cache->Max_normal_size, cache->Max_intelligent_size, cache->Refresh_time,
             cache->CachePart ? 1 : 0) +
         "</config>";
}

// Prints a fixed message on failure, without the decoding error.
std::string buildNodeCache(const std::string& value, const RenderEnv&, const NgInputs&) {
  std::optional<NodeCache> cache = DecodeRow<NodeCache>(value);
  if (!cache) {
    Printf("build cache  json unmarshal failed.\n");
    return "";
  }
  return "<!--#start 500 -->\n\t<config>\n" +
         fmt::sprintf("\t\t<cache memory='%s' disk='%s' disk_dir='%s'/>\n", cache->Mem_cache,
                      cache->Disk_cache, cache->Disk_cache_dir) +
         "\t</config>";
}

// An empty Url still returns a config element, just without the error attribute's element inside.
// Only an unreadable value returns "".
std::string buildErrorUrl(const std::string& value, const RenderEnv&, const NgInputs&) {
  std::optional<ErrorUrl> error_url =
      DecodeRow<ErrorUrl>(value, "build error url  json unmarshal failed[%s]\n");
  if (!error_url) return "";
  std::string text = "<!--#start 500 -->\n\t<config>\n";
  if (!error_url->Url.empty()) text += fmt::sprintf("\t<nimbrex error='%s'/>\n", error_url->Url);
  return text + "</config>\n";
}

// NgHttpsListener has already refused the reserved ports, so a value that gets past it can be
// written as a listener. The certificate and key appear only as paths; the PEM text of the value
// stays out of the configuration.
std::string buildHttps(const std::string& value, const RenderEnv&, const NgInputs& in) {
  std::optional<HttpsValue> https = NgHttpsListener(value);
  if (!https) return "";
  // Taken from the shared path functions so that the listener names the same files as other users
  // of those functions.
  std::string crt = NgCertPath(in.ssl_dir);
  std::string key = NgKeyPath(in.ssl_dir);
  std::string text = "<!--#start 10 -->\n\t<config>\n";
  text += fmt::sprintf(
      "\t\t<listen ip='*' port='%s' type='https' certificate='%s' certificate_key='%s' "
      "cipher='%s' protocols='%s' sni='1' %s/>\n",
      https->Port, crt, key, https->Cipher, https->Protocols, https->Http2 == 1 ? "http2='1'" : "");
  // A code of 301 adds the element with 301 in it; zero or less adds nothing.
  if (https->Http2HttpsCode > 0) {
    text += fmt::sprintf("\t\t<http2https_code>%d</http2https_code>\n", https->Http2HttpsCode);
  }
  return text + "\t</config>";
}

// Limits requests per client, or per client and URL when Type is not 0. Despite its name, Time is
// the number of requests and Second the period.
std::string buildIpfrequency(const std::string& value, const RenderEnv&, const NgInputs&) {
  std::optional<iprateValue> rate =
      DecodeRow<iprateValue>(value, "iprate value unmarshal error [%s]\n");
  if (!rate) return "";
  // Both formats take the same two integers in the same order, which lets one call below fill
  // either. Type 0, Time 100 and Second 10 give acl_ip_rate with request='100' and second='10'.
  const char* element = rate->Type != 0
                            ? "\t\t\t<acl_ip_url_rate request='%d' second='%d'></acl_ip_url_rate>\n"
                            : "\t\t\t<acl_ip_rate request='%d' second='%d'></acl_ip_rate>\n";
  return "<!--#start 500 -->\n<config>\n\t<request >\n\t\t<table name='BEGIN'>\n"
         "\t\t<chain action='deny'>\n" +
         fmt::sprintf(element, rate->Time, rate->Second) +
         "\t\t</chain>\n\t\t</table>\n\t</request>\n</config>\n";
}

// Writes the commands for blocking, unblocking and flushing. The ${ip} stays literal in the text.
// For a Status other than 1 or 2 the config element is empty but still returned.
std::string buildIptables(const std::string& value, const RenderEnv&, const NgInputs& in) {
  std::optional<Iptables> iptables =
      DecodeRow<Iptables>(value, "build iptables  json unmarshal failed[%s]\n");
  if (!iptables) return "";
  std::string text = "<!--#start 500 -->\n<config>\n";
  // These commands work on the chain "torvel", which must exist beforehand, since iptables does
  // not create a chain on insert.
  if (iptables->Status == 1) {
    text +=
        "\t<block_ip_cmd>/sbin/iptables -I torvel -s ${ip} -j DROP</block_ip_cmd>\n"
        "\t<unblock_ip_cmd>/sbin/iptables -D torvel -s ${ip} -j DROP</unblock_ip_cmd>\n"
        "\t<flush_ip_cmd>/sbin/iptables -F torvel</flush_ip_cmd>\n";
  } else if (iptables->Status == 2) {
    // The set "blacklist" must exist too. The timeout option works only if the set was created
    // with timeout support, and without the option the set's own default applies.
    text += "\t<block_ip_cmd>/usr/sbin/ipset add blacklist ${ip}" + IpsetTimeout(in.bltime) +
            "</block_ip_cmd>\n"
            "\t<unblock_ip_cmd>/usr/sbin/ipset del blacklist ${ip}</unblock_ip_cmd>\n"
            "\t<flush_ip_cmd>/usr/sbin/ipset flush blacklist</flush_ip_cmd>\n";
  }
  return text + "</config>\n";
}

// The three times are copied as strings, so an empty field gives an empty element and does not
// drop it.
std::string buildLifeTime(const std::string& value, const RenderEnv&, const NgInputs&) {
  std::optional<Lifetime> life = DecodeRow<Lifetime>(value);
  if (!life) return "";
  return "<!--#start 500 -->\n\t<config>\n" +
         fmt::sprintf(
             "\t<keep_alive>%s</keep_alive>\n\t<connect_timeout>%s</connect_timeout>\n"
             "\t<timeout>%s</timeout>\n",
             life->Keep_alive, life->Connect_time_out, life->Time_out) +
         "</config>\n";
}

// Uses the radio flag and the days of the decoded rotation; the cron schedule in the same result
// has no place in this text.
std::string buildLogRotateTime(const std::string& value, const RenderEnv&, const NgInputs&) {
  std::optional<NgLogRotation> log = DecodeNgLogRotation(value);
  if (!log) return "";
  return fmt::sprintf("<config><log radio='%d' logs_day='%d'/></config>\n", log->radio,
                      log->days);
}

std::string buildLongConnect(const std::string& value, const RenderEnv&, const NgInputs&) {
  std::optional<LongConnectValue> connect = DecodeRow<LongConnectValue>(value);
  if (!connect) return "";
  return "<!--#start 500 -->\n\t<config>\n" +
         fmt::sprintf("\t<keep_alive_count>%s</keep_alive_count>\n", connect->Keep_alive_count) +
         "</config>\n";
}

// The arguments follow the format, which puts Max before Per_ip_deny, unlike the record. Swapping
// them would pass an integer to a %s.
std::string buildMaxPerIp(const std::string& value, const RenderEnv&, const NgInputs&) {
  std::optional<MaxPerIp> limit =
      DecodeRow<MaxPerIp>(value, "build max per ip  json unmarshal failed[%s]");
  if (!limit) return "";
  return "<!--#start 500 -->\n\t<config>\n" +
         fmt::sprintf("\t<connect max_per_ip='%s' max='%s' per_ip_deny='%d'></connect>\n",
                      limit->Max_per_ip, limit->Max, limit->Per_ip_deny) +
         "</config>\n";
}

std::string buildMaxShowData(const std::string& value, const RenderEnv&, const NgInputs&) {
  std::optional<MaxShowDataValue> show = DecodeRow<MaxShowDataValue>(value);
  if (!show) return "";
  return "<!--#start 500 -->\n\t<config>\n" +
         fmt::sprintf("\t<max_connect_info>%s</max_connect_info>\n", show->Count) + "\t</config>\n";
}

std::string buildNodeRouter(const std::string& value, const RenderEnv&, const NgInputs&) {
  // An unreadable value falls back to an empty record, so this text is written in any case. Bad
  // JSON, "-" and an empty Out_ip all end as ip=''.
  std::string out_ip = DecodeRow<routerValue>(value).value_or(routerValue{}).Out_ip;
  if (out_ip == "-") out_ip.clear();
  return "<!--#start 500 -->\n<config>\n\t<request >\n\t\t<table name='BEGIN'>\n"
         "\t\t\t<chain  action='continue' >\n" +
         fmt::sprintf("\t\t\t\t<mark_self_ip   ip='%s'></mark_self_ip>\n", out_ip) +
         "\t\t\t</chain>\n\t\t</table>\n\t</request>\n</config>\n";
}

// Every stored ".param" row goes into the one file; the value passed in is
// one of them.
std::string buildParam(const std::string&, const RenderEnv&, const NgInputs& in) {
  // Collects the chains first, because the surrounding text is wanted only if at least one row
  // could be read.
  std::string chains;
  for (const std::string& value : in.params) {
    std::optional<NgParamValue> param = DecodeRow<NgParamValue>(value);
    // One unreadable row is left out and the others keep their order.
    if (!param) continue;
    chains += fmt::sprintf(
        "\t\t\t<chain  action='deny' >\n"
        "\t\t\t\t<mark_param   name='%s'  value='%s' get='1'  post='1'  icase='1'  "
        "charset=''></mark_param>\n"
        "\t\t\t</chain>\n",
        param->Paramname, param->Paramvalue);
  }
  // Without this, BEGIN would jump to a table with no chains in it.
  if (chains.empty()) return "";
  // BEGIN holds a single jump and "~waf" holds the chains, so two readable rows give one jump and
  // two deny chains. The table name must be the same in both places.
  return "<!--#start 499 -->\n\t<config>\n\t<request>\n\t\t<table name='BEGIN'>\n"
         "\t\t\t<chain action='table:~waf' id='0'>\n</chain>\n\t\t</table>\n"
         "\t\t<table name='~waf'>\n" +
         chains + "\t\t</table>\n\t</request>\n</config>\n";
}

std::string buildPlaceBlackWhite(const std::string& value, const RenderEnv&,
                                 const NgInputs& in) {
  std::optional<PlaceBlackWhite> place = DecodeRow<PlaceBlackWhite>(value);
  // An empty group name would otherwise produce a list called just ".line.gz".
  if (!place || place->ViewGroupName.empty()) return "";
  const std::string& base = in.geo_download_base;
  if (base.empty()) {
    Printf("place black white: geo_download_base is not configured\n");
    return "";
  }
  // The web server stores the list under this name in etc/.
  if (Status checked = CheckPathName("buildPlaceBlackWhite", place->ViewGroupName); !checked.ok()) {
    Printf("%s\n", checked.message());
    return "";
  }
  // The same name serves as local file and as download: group "a" gives "a.line.gz". It is
  // appended directly to etc_dir, which must therefore end in a slash, whereas base gets one
  // added.
  std::string list = place->ViewGroupName + ".line.gz";
  return "<!--#start 500 -->\n<config>\n\t<request>\n\t\t<table name='BEGIN'>\n"
         "\t\t\t<chain action='continue'>\n" +
         fmt::sprintf(
             "\t\t\t<mark_geo   file='%s' name='_geo' url='%s' flush_time='86400'></mark_geo>\n",
             in.etc_dir + list, base + "/" + list) +
         "\t\t\t</chain>\n\t\t</table>\n\t</request>\n</config>\n";
}

// The value is plain text and needs no decoding. For "a|b" upstream_sign holds "a", and a center
// node also gets mark_parent with the full "a|b". Without a "|" the search returns npos and the
// whole value is taken.
std::string buildUpstreamSign(const std::string& value, const RenderEnv& env, const NgInputs&) {
  std::string first = value.substr(0, value.find('|'));
  std::string text = "<!--#start 10 -->\n\t<config><upstream_sign>" + first + "</upstream_sign>\n";
  if (env.node_kind == NodeKind::kCenter) {
    text += "\t\t<request><table name='BEGIN'><chain action='continue'><mark_parent sign='" +
            value + "'></mark_parent></chain></table></request>\n";
  }
  return text + "</config>";
}

// One row per exact item name.
constexpr std::array<std::pair<std::string_view, NgText>, 17> kNgTexts{{
    {".anticc", buildNgAnticc},
    {".ipfrequency", buildIpfrequency},
    {".life_time", buildLifeTime},
    {".max_per_ip", buildMaxPerIp},
    {".iptables", buildIptables},
    {".errorurl", buildErrorUrl},
    {".blacktime", buildBltime},
    {".cache", buildCache},
    {"_cache", buildNodeCache},
    {".param", buildParam},
    {".logrotate", buildLogRotateTime},
    {".long_connect", buildLongConnect},
    {".maxshowdata", buildMaxShowData},
    {"_router", buildNodeRouter},
    {".https", buildHttps},
    {".upstream_sign", buildUpstreamSign},
    {".place_black_white", buildPlaceBlackWhite},
}};

// Each of these names also has a row in kNgTexts, so FindNgText still returns a function for it
// and callers have to ask IsCenterSkipped themselves. Keep the count equal to the list: a larger
// one would leave empty names at the end, and an empty name would then match.
constexpr std::array<std::string_view, 6> kCenterSkipped{
    ".anticc", ".iptables", ".blacktime", ".max_per_ip", ".ipfrequency", ".place_black_white"};

}  // namespace

// Compares the full name, so ".cache" and "_cache" lead to different functions. An unknown name
// gives null, which must be tested before calling.
NgText FindNgText(std::string_view name) {
  for (const auto& [item, text] : kNgTexts) {
    if (item == name) return text;
  }
  return nullptr;
}

bool IsCenterSkipped(std::string_view name) {
  return std::find(kCenterSkipped.begin(), kCenterSkipped.end(), name) != kCenterSkipped.end();
}

// The directory must end in a slash, as none is added: "/x/ssl/" gives
// "/x/ssl/nodegroup_config.server.crt". NgKeyPath follows the same rule.
std::string NgCertPath(const std::string& ssl_dir) {
  return ssl_dir + fmt::sprintf("%s.server.crt", "nodegroup_config");
}
std::string NgKeyPath(const std::string& ssl_dir) {
  return ssl_dir + fmt::sprintf("%s.server.key", "nodegroup_config");
}

// Decodes the ".https" value for use as a listener. Both an unreadable value and a refused port
// return nothing, but only the refused port is printed.
std::optional<HttpsValue> NgHttpsListener(const std::string& value) {
  std::optional<HttpsValue> https = DecodeRow<HttpsValue>(value);
  if (!https) return std::nullopt;
  if (https->Port == "80" || https->Port == "3311") {
    Printf("port can not 3311 or 80\n");
    return std::nullopt;
  }
  return https;
}

std::optional<NgLogRotation> DecodeNgLogRotation(const std::string& value) {
  std::optional<LogValue> log = DecodeRow<LogValue>(value);
  if (!log) return std::nullopt;
  std::string schedule = log->Log_type == "minute" ? "*/" + log->Log_rotate_time + " * * * *"
                                                   : "0 */" + log->Log_rotate_time + " * * *";
  // Filled by position with Radio before the days, the reverse of LogValue. Both are integers, so
  // the compiler would not notice a swap.
  return NgLogRotation{std::move(schedule), log->Radio, log->Log_store_day};
}

// Reports failures through the status and prints nothing, unlike the text functions. The error of
// a bad File names that field, so it can be told apart from a value that is not valid JSON. An
// empty File is accepted and gives a module of zero bytes.
Result<NgModule> DecodeNgModule(const std::string& value) {
  JSModuleExtend module;
  Status decoded = json::Decode(value, module);
  if (!decoded.ok()) return decoded;
  Result<std::string> bytes = DecodeBase64(module.File);
  if (!bytes.ok()) return Status::Error("field \"File\": " + bytes.status().message());
  return NgModule{std::move(module.FileName), std::move(*bytes)};
}

}  // namespace qv
