/*
 * Turns the stored items of a node group into small XML configuration texts. FindNgText picks the
 * builder for an exact item name, and the builders share one signature: the item's value, the
 * render environment, and NgInputs with what comes from elsewhere, such as directories, the
 * ".param" rows and the "bltime" item. A JSON value is usually decoded into one of the records
 * below and formatted into a template, and an empty text means there is nothing to write. The
 * functions after the table serve callers that need decoded settings or paths instead of a text.
 */
#include "render/node_group_files.h"

#include <fmt/format.h>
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
  // Zero or less means no black list: BlackListCheck then writes nothing and IpsetTimeout adds no
  // timeout option.
  int64_t Time = 0;
  int64_t Wh_time = 0;
  int64_t Sync = 0;
  static constexpr auto Fields() {
    return std::tuple{json::Field("Time", &Bltime::Time), json::Field("Wh_time", &Bltime::Wh_time),
                      json::Field("Sync", &Bltime::Sync)};
  }
};

// The sizes and the refresh time are text because they are copied into attributes as they stand;
// only CachePart is converted, to 1 or 0.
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

struct Iptables {
  // Chooses the command set in IpBlockCommands; values other than 1 and 2 give no commands. Inside
  // this struct the member's name hides the type Status.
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

struct LogValue {
  std::string Log_rotate_time;
  std::string Log_type;
  // A fresh record starts at 7 days here, not at 0 like the other numbers.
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
  // The smart pointer frees the context on the error returns as well.
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(),
                                                                      EVP_ENCODE_CTX_free);
  if (!ctx) return Status::Error("base64: out of memory");
  EVP_DecodeInit(ctx.get());
  // Four characters decode to at most three bytes, and the extra 3 cover the rounding down. "QUI="
  // reserves 6 bytes, decodes to the 2 bytes "AB", and the final resize cuts the string to 2.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  auto* dest = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  int last = 0;
  // EVP_DecodeUpdate returns 0, not only 1, for good input, for instance once it has seen the
  // padding, so only a negative result is an error. EVP_DecodeFinal then rejects a text that stops
  // in the middle of a group of four.
  if (EVP_DecodeUpdate(ctx.get(), dest, &written,
                       reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<int>(text.size())) < 0 ||
      EVP_DecodeFinal(ctx.get(), dest + written, &last) != 1) {
    return Status::Error("illegal base64 data");
  }
  out.resize(static_cast<size_t>(written + last));
  return out;
}

// For model 3 the result is a view into `anticc`, so the record must outlive it; the other pages
// are constants. A model of 0 or an unknown number gets the redirect page.
std::string_view AnticcBody(const AnticcValue& anticc) {
  switch (anticc.Model) {
    case 1:
      return kCaptchaPage;
    case 2:
      return kScriptPage;
    case 3:
      return anticc.Custom;
    default:
      return kRedirectPage;
  }
}

// " timeout N " from the stored "bltime" item, or "" without one.
std::string IpsetTimeout(const Result<std::string>& value) {
  if (!value.ok()) {
    Printf("get bltime err[%s]\n", value.status().message());
    return "";
  }
  std::optional<Bltime> bltime = DecodeRow<Bltime>(*value, "get bltime err[%s]\n");
  if (!bltime) return "";
  return bltime->Time > 0 ? fmt::format(" timeout {} ", bltime->Time) : "";
}

// --- texts ----------------------------------------------------------------
//
// Values from items go in verbatim, unescaped: the master supplies values
// that are valid in their place (a page inside CDATA, a pattern inside an
// attribute).

std::string buildNgAnticc(const std::string& value, const RenderEnv&, const NgInputs&) {
  // Decodes without a complaint, so a broken value yields no text and no message.
  std::optional<AnticcValue> anticc = DecodeRow<AnticcValue>(value);
  if (!anticc) return "";
  return fmt::format(R"(<!--#start 500 -->
	<config>
	<request>
		<table name='ng-anticc'>
			<mark_anti_cc request='{request}' second='{second}'  wl='1' fix_url='1'>
			<![CDATA[{page}]]></mark_anti_cc>
		</table>
	</request>
</config>
)",
                     fmt::arg("request", anticc->Request), fmt::arg("second", anticc->Second),
                     fmt::arg("page", AnticcBody(*anticc)));
}

// The black-list check and its entries' time; no line feed follows
// "</request>".
std::string BlackListCheck(int64_t time) {
  // The check and the <bl_time> element go together, so a time of zero drops both.
  if (time <= 0) return "";
  return fmt::format(R"(		<request><table name='BEGIN'>
		<chain  action='continue' >
			<mark_check_black_list  > </mark_check_black_list>
		</chain>
		</table>
		</request>		<bl_time>{time}</bl_time>
)",
                     fmt::arg("time", time));
}

// Independent of the black list: a Wh_time of 300 with a Time of 0 writes this line and no
// black-list check.
std::string WhiteListTime(int64_t time) {
  if (time <= 0) return "";
  return fmt::format(R"(		<attack wl_time='{time}' cc_key='__QVK'/>
)",
                     fmt::arg("time", time));
}

// Only with sync on does the web server report to the agent's loopback
// endpoint; that line has no line feed.
std::string ReportUrl(int64_t sync, const RenderEnv& env) {
  // Any value other than 1 still writes a <report_url> element, but an empty one.
  if (sync == 1) {
    auto [host, port] = env.Loopback();
    return fmt::format(R"(		<report_url>http://{host}:{port}/report</report_url>)",
                       fmt::arg("host", host), fmt::arg("port", port));
  }
  return R"(		<report_url></report_url>
)";
}

std::string buildBltime(const std::string& value, const RenderEnv& env, const NgInputs&) {
  std::optional<Bltime> bltime =
      DecodeRow<Bltime>(value, "build bltime  json unmarshal failed[%s]\n");
  if (!bltime) return "";
  // The three fragments stand side by side because each brings its own indentation and line feeds;
  // an empty one therefore leaves no blank line. With all of Time, Wh_time and Sync at 0, only the
  // empty <report_url> remains inside <config>.
  return fmt::format(R"(<!--#start 500 -->
	<config>
{check}{white}{report}	</config>)",
                     fmt::arg("check", BlackListCheck(bltime->Time)),
                     fmt::arg("white", WhiteListTime(bltime->Wh_time)),
                     fmt::arg("report", ReportUrl(bltime->Sync, env)));
}

std::string buildCache(const std::string& value, const RenderEnv&, const NgInputs&) {
  std::optional<NgCache> cache =
      DecodeRow<NgCache>(value, "build cache  json unmarshal failed[%s]\n");
  if (!cache) return "";
  return fmt::format(
      R"(<!--#start 500 -->
	<config>
	<cache  max_cache_size='{normal}' max_bigobj_size='{big}' refresh_time='{refresh}' cache_part='{part}'/>
</config>)",
      fmt::arg("normal", cache->Max_normal_size), fmt::arg("big", cache->Max_intelligent_size),
      fmt::arg("refresh", cache->Refresh_time), fmt::arg("part", cache->CachePart ? 1 : 0));
}

// Belongs to the item "_cache", while buildCache serves ".cache"; the two differ only in the first
// character of the name. The decoder is called without a complaint, and the message printed here
// carries no error detail.
std::string buildNodeCache(const std::string& value, const RenderEnv&, const NgInputs&) {
  std::optional<NodeCache> cache = DecodeRow<NodeCache>(value);
  if (!cache) {
    Printf("build cache  json unmarshal failed.\n");
    return "";
  }
  return fmt::format(R"(<!--#start 500 -->
	<config>
		<cache memory='{memory}' disk='{disk}' disk_dir='{dir}'/>
	</config>)",
                     fmt::arg("memory", cache->Mem_cache), fmt::arg("disk", cache->Disk_cache),
                     fmt::arg("dir", cache->Disk_cache_dir));
}

std::string buildErrorUrl(const std::string& value, const RenderEnv&, const NgInputs&) {
  std::optional<ErrorUrl> error_url =
      DecodeRow<ErrorUrl>(value, "build error url  json unmarshal failed[%s]\n");
  if (!error_url) return "";
  std::string page;
  // An empty URL still produces a file with an empty <config>, unlike an undecodable value, which
  // gives no text at all.
  if (!error_url->Url.empty()) {
    page = fmt::format(R"(	<nimbrex error='{url}'/>
)",
                       fmt::arg("url", error_url->Url));
  }
  return fmt::format(R"(<!--#start 500 -->
	<config>
{page}</config>
)",
                     fmt::arg("page", page));
}

// Only the paths of the certificate and key go into the text, taken from the same functions that
// other callers use, so the listener and the files on disk agree on the names. The PEM texts in
// the record are not written here. A port refused by NgHttpsListener leaves the whole listener
// out.
std::string buildHttps(const std::string& value, const RenderEnv&, const NgInputs& in) {
  std::optional<HttpsValue> https = NgHttpsListener(value);
  if (!https) return "";
  std::string code;
  // The element is optional: a code of 0 or less omits its line completely.
  if (https->Http2HttpsCode > 0) {
    code = fmt::format(R"(		<http2https_code>{code}</http2https_code>
)",
                       fmt::arg("code", https->Http2HttpsCode));
  }
  return fmt::format(R"(<!--#start 10 -->
	<config>
		<listen ip='*' port='{port}' type='https' certificate='{crt}' certificate_key='{key}' cipher='{cipher}' protocols='{protocols}' sni='1' {http2}/>
{code}	</config>)",
                     fmt::arg("port", https->Port), fmt::arg("crt", NgCertPath(in.ssl_dir)),
                     fmt::arg("key", NgKeyPath(in.ssl_dir)), fmt::arg("cipher", https->Cipher),
                     fmt::arg("protocols", https->Protocols),
                     fmt::arg("http2", https->Http2 == 1 ? "http2='1'" : ""),
                     fmt::arg("code", code));
}

// The rule's `request` attribute is filled from Time and its `second` attribute from Second. Type
// 0, Time 100 and Second 10 give <acl_ip_rate request='100' second='10'>; any other Type changes
// the element name, in the opening and closing tag alike.
std::string buildIpfrequency(const std::string& value, const RenderEnv&, const NgInputs&) {
  std::optional<iprateValue> rate =
      DecodeRow<iprateValue>(value, "iprate value unmarshal error [%s]\n");
  if (!rate) return "";
  return fmt::format(R"(<!--#start 500 -->
<config>
	<request >
		<table name='BEGIN'>
		<chain action='deny'>
			<{acl} request='{request}' second='{second}'></{acl}>
		</chain>
		</table>
	</request>
</config>
)",
                     fmt::arg("acl", rate->Type != 0 ? "acl_ip_url_rate" : "acl_ip_rate"),
                     fmt::arg("request", rate->Time), fmt::arg("second", rate->Second));
}

// The commands the web server runs on the address it blocks ("${ip}"):
// status 1 uses iptables, 2 an ipset whose entries may expire.
std::string IpBlockCommands(int64_t status, const Result<std::string>& bltime) {
  // This text is returned without passing through fmt, so "${ip}" is written with single braces.
  // The ipset text below does go through fmt::format, where "${{ip}}" comes out as "${ip}"; moving
  // a line from one to the other means changing its braces.
  if (status == 1) {
    return R"(	<block_ip_cmd>/sbin/iptables -I torvel -s ${ip} -j DROP</block_ip_cmd>
	<unblock_ip_cmd>/sbin/iptables -D torvel -s ${ip} -j DROP</unblock_ip_cmd>
	<flush_ip_cmd>/sbin/iptables -F torvel</flush_ip_cmd>
)";
  }
  // Returning before IpsetTimeout matters for the output too: a missing "bltime" item is printed
  // only when ipset is really in use.
  if (status != 2) return "";
  return fmt::format(
      R"(	<block_ip_cmd>/usr/sbin/ipset add blacklist ${{ip}}{timeout}</block_ip_cmd>
	<unblock_ip_cmd>/usr/sbin/ipset del blacklist ${{ip}}</unblock_ip_cmd>
	<flush_ip_cmd>/usr/sbin/ipset flush blacklist</flush_ip_cmd>
)",
      fmt::arg("timeout", IpsetTimeout(bltime)));
}

// The timeout comes from a second item, handed in as in.bltime, so this text depends on both. A
// status without commands still gives a <config> element, not an empty text.
std::string buildIptables(const std::string& value, const RenderEnv&, const NgInputs& in) {
  std::optional<Iptables> iptables =
      DecodeRow<Iptables>(value, "build iptables  json unmarshal failed[%s]\n");
  if (!iptables) return "";
  return fmt::format(R"(<!--#start 500 -->
<config>
{commands}</config>
)",
                     fmt::arg("commands", IpBlockCommands(iptables->Status, in.bltime)));
}

// The three times are copied as text, without any check that they are numbers.
std::string buildLifeTime(const std::string& value, const RenderEnv&, const NgInputs&) {
  std::optional<Lifetime> life = DecodeRow<Lifetime>(value);
  if (!life) return "";
  return fmt::format(R"(<!--#start 500 -->
	<config>
	<keep_alive>{keep_alive}</keep_alive>
	<connect_timeout>{connect}</connect_timeout>
	<timeout>{timeout}</timeout>
</config>
)",
                     fmt::arg("keep_alive", life->Keep_alive),
                     fmt::arg("connect", life->Connect_time_out),
                     fmt::arg("timeout", life->Time_out));
}

// Shares DecodeNgLogRotation with callers that need the schedule; only the radio and the number of
// days go into the XML.
std::string buildLogRotateTime(const std::string& value, const RenderEnv&, const NgInputs&) {
  std::optional<NgLogRotation> log = DecodeNgLogRotation(value);
  if (!log) return "";
  return fmt::format(R"(<config><log radio='{radio}' logs_day='{days}'/></config>
)",
                     fmt::arg("radio", log->radio), fmt::arg("days", log->days));
}

std::string buildLongConnect(const std::string& value, const RenderEnv&, const NgInputs&) {
  std::optional<LongConnectValue> connect = DecodeRow<LongConnectValue>(value);
  if (!connect) return "";
  return fmt::format(R"(<!--#start 500 -->
	<config>
	<keep_alive_count>{count}</keep_alive_count>
</config>
)",
                     fmt::arg("count", connect->Keep_alive_count));
}

// The two limits are copied as text, while Per_ip_deny is a number and reads 0 if the record keeps
// its default.
std::string buildMaxPerIp(const std::string& value, const RenderEnv&, const NgInputs&) {
  std::optional<MaxPerIp> limit =
      DecodeRow<MaxPerIp>(value, "build max per ip  json unmarshal failed[%s]");
  if (!limit) return "";
  return fmt::format(R"(<!--#start 500 -->
	<config>
	<connect max_per_ip='{per_ip}' max='{max}' per_ip_deny='{deny}'></connect>
</config>
)",
                     fmt::arg("per_ip", limit->Max_per_ip), fmt::arg("max", limit->Max),
                     fmt::arg("deny", limit->Per_ip_deny));
}

std::string buildMaxShowData(const std::string& value, const RenderEnv&, const NgInputs&) {
  std::optional<MaxShowDataValue> show = DecodeRow<MaxShowDataValue>(value);
  if (!show) return "";
  return fmt::format(R"(<!--#start 500 -->
	<config>
	<max_connect_info>{count}</max_connect_info>
	</config>
)",
                     fmt::arg("count", show->Count));
}

std::string buildNodeRouter(const std::string& value, const RenderEnv&, const NgInputs&) {
  // An undecodable value falls back to an empty record, so this builder always returns a document.
  // Both that case and an address of "-" end in ip=''.
  std::string out_ip = DecodeRow<routerValue>(value).value_or(routerValue{}).Out_ip;
  if (out_ip == "-") out_ip.clear();
  return fmt::format(R"(<!--#start 500 -->
<config>
	<request >
		<table name='BEGIN'>
			<chain  action='continue' >
				<mark_self_ip   ip='{ip}'></mark_self_ip>
			</chain>
		</table>
	</request>
</config>
)",
                     fmt::arg("ip", out_ip));
}

// Gives one deny chain per parameter, indented to sit inside the '~waf' table that buildParam
// writes.
std::string ParamChain(const NgParamValue& param) {
  return fmt::format(R"(			<chain  action='deny' >
				<mark_param   name='{name}'  value='{value}' get='1'  post='1'  icase='1'  charset=''></mark_param>
			</chain>
)",
                     fmt::arg("name", param.Paramname), fmt::arg("value", param.Paramvalue));
}

// Every stored ".param" row goes into the one file; the value passed in is
// one of them.
std::string buildParam(const std::string&, const RenderEnv&, const NgInputs& in) {
  // Rows that cannot be decoded are skipped. If no chain is left, nothing is written, so the jump
  // to '~waf' and the table itself appear only together and the table has at least one chain.
  std::string chains;
  for (const std::string& value : in.params) {
    std::optional<NgParamValue> param = DecodeRow<NgParamValue>(value);
    if (param) chains += ParamChain(*param);
  }
  if (chains.empty()) return "";
  return fmt::format(R"(<!--#start 499 -->
	<config>
	<request>
		<table name='BEGIN'>
			<chain action='table:~waf' id='0'>
</chain>
		</table>
		<table name='~waf'>
{chains}		</table>
	</request>
</config>
)",
                     fmt::arg("chains", chains));
}

std::string buildPlaceBlackWhite(const std::string& value, const RenderEnv&, const NgInputs& in) {
  std::optional<PlaceBlackWhite> place = DecodeRow<PlaceBlackWhite>(value);
  // An undecodable value and an empty group name are passed over silently; a missing download base
  // is printed, since then a list was asked for but cannot be fetched.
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
  // The same file name serves both places. For a group "cn" the local file is etc_dir followed by
  // "cn.line.gz" and the URL is the base, a slash and "cn.line.gz"; etc_dir must thus end in a
  // separator, while the base needs none.
  std::string list = place->ViewGroupName + ".line.gz";
  return fmt::format(R"(<!--#start 500 -->
<config>
	<request>
		<table name='BEGIN'>
			<chain action='continue'>
			<mark_geo   file='{etc}{list}' name='_geo' url='{base}/{list}' flush_time='86400'></mark_geo>
			</chain>
		</table>
	</request>
</config>
)",
                     fmt::arg("etc", in.etc_dir), fmt::arg("list", list), fmt::arg("base", base));
}

// On a center node the parent mark carries the whole value.
std::string buildUpstreamSign(const std::string& value, const RenderEnv& env, const NgInputs&) {
  // The value is plain text, not JSON, and is split at the first "|". For "abc|def" the
  // <upstream_sign> element gets "abc", and on a center node the parent mark gets "abc|def".
  // Without a "|", find() returns npos and substr() keeps the whole value.
  std::string parent;
  if (env.node_kind == NodeKind::kCenter) {
    parent = fmt::format(
        R"(		<request><table name='BEGIN'><chain action='continue'><mark_parent sign='{sign}'></mark_parent></chain></table></request>
)",
        fmt::arg("sign", value));
  }
  return fmt::format(R"(<!--#start 10 -->
	<config><upstream_sign>{first}</upstream_sign>
{parent}</config>)",
                     fmt::arg("first", std::string_view(value).substr(0, value.find('|'))),
                     fmt::arg("parent", parent));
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

// These names have builders in kNgTexts as well, and FindNgText returns them whatever the node's
// kind. The caller has to ask IsCenterSkipped itself.
constexpr std::array<std::string_view, 6> kCenterSkipped{
    ".anticc", ".iptables", ".blacktime", ".max_per_ip", ".ipfrequency", ".place_black_white"};

}  // namespace

// Names are compared in full, including the leading "." or "_", so "cache" finds nothing while
// ".cache" and "_cache" find different builders. The result is null for an unknown name and must
// be tested before it is called.
NgText FindNgText(std::string_view name) {
  for (const auto& [item, text] : kNgTexts) {
    if (item == name) return text;
  }
  return nullptr;
}

bool IsCenterSkipped(std::string_view name) {
  return std::find(kCenterSkipped.begin(), kCenterSkipped.end(), name) != kCenterSkipped.end();
}

// The file name is fixed, so a node group has one certificate in the directory. `ssl_dir` is put
// in front unchanged and has to end in a separator.
std::string NgCertPath(const std::string& ssl_dir) {
  return ssl_dir + fmt::sprintf("%s.server.crt", "nodegroup_config");
}
std::string NgKeyPath(const std::string& ssl_dir) {
  return ssl_dir + fmt::sprintf("%s.server.key", "nodegroup_config");
}

// Decides whether a ".https" value yields a listener at all; buildHttps relies on it, and sharing
// it keeps other callers to the same ports. An undecodable value is refused silently, a refused
// port is printed.
std::optional<HttpsValue> NgHttpsListener(const std::string& value) {
  std::optional<HttpsValue> https = DecodeRow<HttpsValue>(value);
  if (!https) return std::nullopt;
  // Port is text in the record, so these are string comparisons.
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
  // Radio comes before the days in NgLogRotation. Both are integers in the record, so swapping
  // them here would go unnoticed by the compiler.
  return NgLogRotation{std::move(schedule), log->Radio, log->Log_store_day};
}

// Calls json::Decode directly instead of DecodeRow, because the error has to reach the caller and
// DecodeRow would only print or drop it. A bad payload is reported with the field's name in front,
// as in: field "File": illegal base64 data.
Result<NgModule> DecodeNgModule(const std::string& value) {
  JSModuleExtend module;
  Status decoded = json::Decode(value, module);
  if (!decoded.ok()) return decoded;
  Result<std::string> bytes = DecodeBase64(module.File);
  if (!bytes.ok()) return Status::Error("field \"File\": " + bytes.status().message());
  return NgModule{std::move(module.FileName), std::move(*bytes)};
}

}  // namespace qv
