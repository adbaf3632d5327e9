// The node-group texts, from values and inputs in memory.

#include "render/node_group_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace qv {
namespace {

// Ends without a slash. The wanted url attribute of PlaceBlackWhite has exactly one slash between
// this base and cn_black.line.gz, so the generator supplies it.
constexpr char kGeoBase[] = "https://geo.example.net";
// Must end with a slash, because the certificate names are appended to it as it stands. The ".."
// stays unresolved in the output, as in /inst/bin/../ssl/nodegroup_config.server.crt.
constexpr char kSslDir[] = "/inst/bin/../ssl/";
// Ends without a slash, because both the test body and the wanted texts append "/../etc/" or
// "/../etc/cn_black.line.gz" to it.
constexpr char kRunDir[] = "/inst/bin";

// The stored "bltime" item as the caller hands it over.
const Result<std::string> kNoBltime = Status::Error("sql: no rows in result set");

// One row of the table below. The rows are filled in by position, so the field order matters: a
// case that needs params must also spell out log, node_kind and bltime. The defaults let an
// ordinary case stop after want, and a case without log then asserts that nothing was printed.
struct NgCase {
  const char* label;
  std::string name;
  // Passed to the generator unchanged. For most items it is a JSON object; for .upstream_sign it
  // is plain text with fields parted by "|".
  std::string value;
  std::string want;  // "{ssl}" and "{run}" stand for kSslDir and kRunDir
  // The generator's whole output when it has no "[", else the output's
  // beginning up to and including the first "[".
  std::string log = "";
  // Set to another kind only by .upstream_sign cases. A center node gets an extra mark_parent
  // element with the whole value, such as k1|k2|k3, while the upstream_sign element holds just the
  // first field, k1, on both kinds.
  NodeKind node_kind = NodeKind::kEdge;
  // Matters to .iptables with Status 2. A stored Time of 600 puts " timeout 600 " into the ipset
  // command and a Time of 0 adds nothing. A missing or broken item prints a message, yet the
  // commands are still written, without a timeout.
  Result<std::string> bltime = kNoBltime;
  // The stored rows that .param renders in place of value. In the Param case two of four rows fail
  // to decode and are dropped, so id and cmd remain, in their stored order. With no row left the
  // text is empty, without even the config frame.
  std::vector<std::string> params = {};
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NgCase. Without it a failing case would be shown as a dump of the object's bytes.
void PrintTo(const NgCase& c, std::ostream* os) { *os << c.label; }

// Replaces each occurrence of from, working left to right on its own copy of text. from must not
// be empty: an empty string is found at every position, and the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that itself contains from is not
  // expanded again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class NgTextTest : public testing::TestWithParam<NgCase> {
 protected:
  // A fixture member, so it exists before the test body starts and is new for each case. Lines
  // printed by one case therefore cannot turn up in the comparison of the next.
  test::CaptureLog log_;
};

// Looks the generator up by item name, as a caller would, runs it on the value and compares both
// the returned text and the printed log. A refused value shows as an empty text, with or without a
// message.
TEST_P(NgTextTest, Generates) {
  const NgCase& c = GetParam();
  RenderEnv env;
  env.node_kind = c.node_kind;
  // Filled in by position: the certificate directory, the etc directory with its closing slash,
  // the download base, the stored bltime item and the .param rows.
  NgInputs in{kSslDir, std::string(kRunDir) + "/../etc/", kGeoBase, c.bltime, c.params};
  NgText generator = FindNgText(c.name);
  // Has to be an ASSERT: the next statement calls through the pointer, and an unknown name gives
  // null.
  ASSERT_NE(generator, nullptr) << c.name;
  std::string text = generator(c.value, env, in);
  std::string log = log_.Out();
  // The order of the two replacements does not matter, since neither directory contains a
  // placeholder.
  EXPECT_EQ(text, Replace(Replace(c.want, "{ssl}", kSslDir), "{run}", kRunDir));
  // A wanted log such as "build bltime  json unmarshal failed[" is compared only up to the
  // bracket, which leaves the decoder's own wording behind it open. A wanted log without a bracket
  // must equal the whole output, line feed included.
  size_t bracket = c.log.find('[');
  EXPECT_EQ(bracket == std::string::npos ? log : log.substr(0, bracket + 1), c.log);
}

// Expected for Model 1. The double-braced names are not filled in by the generator; they must
// reach the output as they stand.
constexpr char kCaptchaBody[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n"
    "Cache-Control: no-cache,no-store\r\n\r\n<html><body><img "
    "src='/TORVEL_CCIMG.php?k={{session_key}}'><form action='/TORVEL_CCIMG.php' method='get'>"
    "<input name='k' value='{{session_key}}' type='hidden'><input name='v' value=''/>"
    "<input type='submit'/></form></body></html>";
// Expected for Model 2. Unlike the captcha body it ends with a line feed, which has to survive
// inside the CDATA section.
constexpr char kScriptBody[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: keep-alive\r\n"
    "Cache-Control: no-cache,no-store\r\n\r\n<html><body><script language=\"javascript\">"
    "{{revert:url}};window.location=url;</script></body></html>\n";
// Expected for Model 0, which decodes without error but selects none of the other bodies.
constexpr char kRedirectBody[] =
    "HTTP/1.1 302 FOUND\r\nConnection: keep-alive\r\nLocation: {{url}}\r\n\r\n"
    "<html><body><a href=\"{{url}}\">continue</a></body></html>\n";

// The challenge bodies are fixed texts of known length.
TEST(NgAnticcBodies, HaveTheirLengths) {
  // The bodies are pieced together from several literals, where a lost blank or line feed is easy
  // to miss. The lengths catch such a slip here, apart from the generator.
  EXPECT_EQ(std::string(kCaptchaBody).size(), 340u);
  EXPECT_EQ(std::string(kScriptBody).size(), 218u);
  EXPECT_EQ(std::string(kRedirectBody).size(), 122u);
}

// The frame around a challenge body. It has request 10 and second 5 built in, so a case that uses
// it must pass just these values. An empty body still gives the complete frame with an empty CDATA
// section, as AnticcCustomEmpty expects.
std::string Anticc(const std::string& body) {
  return "<!--#start 500 -->\n\t<config>\n\t<request>\n\t\t<table name='ng-anticc'>\n"
         "\t\t\t<mark_anti_cc request='10' second='5'  wl='1' fix_url='1'>\n"
         "\t\t\t<![CDATA[" +
         body + "]]></mark_anti_cc>\n\t\t</table>\n\t</request>\n</config>\n";
}

// Starts with the closing tag of the block command, so that a case can put " timeout 600 " between
// head and tail.
const std::string kIpsetTail =
    R"(</block_ip_cmd>
	<unblock_ip_cmd>/usr/sbin/ipset del blacklist ${ip}</unblock_ip_cmd>
	<flush_ip_cmd>/usr/sbin/ipset flush blacklist</flush_ip_cmd>
</config>
)";
// Stops directly behind ${ip}, with no blank or line feed. Joined to the tail it gives the command
// without a timeout.
const std::string kIpsetHead =
    "<!--#start 500 -->\n<config>\n"
    "\t<block_ip_cmd>/usr/sbin/ipset add blacklist ${ip}";

// Must stay below kNoBltime, kIpsetHead and kIpsetTail: these are initialized at run time in order
// of definition, and the table copies them. The cases vary the letter case of JSON keys on
// purpose, as in Request and request, but the underscore counts: CachePart is not taken for
// cache_part, which gives cache_part='0'. A missing key leaves its attribute empty or zero, while
// a value of the wrong type empties the whole text. Blanks and tabs are compared exactly.
const NgCase kCases[] = {
    // .anticc
    {"AnticcCaptcha", ".anticc", R"({"Request":"10","Second":"5","Model":1})",
     Anticc(kCaptchaBody)},
    {"AnticcScript", ".anticc", R"({"request":"10","second":"5","model":2})", Anticc(kScriptBody)},
    {"AnticcModel0Redirects", ".anticc", R"({"Request":"10","Second":"5","Model":0})",
     Anticc(kRedirectBody)},
    {"AnticcCustom", ".anticc",
     R"({"Request":"10","Second":"5","Model":3,"Custom":"HTTP/1.1 403\r\n"})",
     Anticc("HTTP/1.1 403\r\n")},
    {"AnticcCustomEmpty", ".anticc", R"({"Request":"10","Second":"5","Model":3})", Anticc("")},
    {"AnticcWrongType", ".anticc", R"({"Request":10})", ""},
    // .blacktime
    {"BltimeAllZero", ".blacktime", R"({"Time":0,"Wh_time":0,"Sync":0})",
     R"(<!--#start 500 -->
	<config>
		<report_url></report_url>
	</config>)"},
    {"BltimeFull", ".blacktime", R"({"time":600,"wh_time":60,"sync":1})",
     R"(<!--#start 500 -->
	<config>
		<request><table name='BEGIN'>
		<chain  action='continue' >
			<mark_check_black_list  > </mark_check_black_list>
		</chain>
		</table>
		</request>		<bl_time>600</bl_time>
		<attack wl_time='60' cc_key='__QVK'/>
		<report_url>http://127.0.0.1:3319/report</report_url>	</config>)"},
    {"BltimeWhiteOnly", ".blacktime", R"({"Wh_time":30,"Sync":2})",
     R"(<!--#start 500 -->
	<config>
		<attack wl_time='30' cc_key='__QVK'/>
		<report_url></report_url>
	</config>)"},
    {"BltimeNotJson", ".blacktime", "600", "", "build bltime  json unmarshal failed["},
    // .cache
    {"Cache", ".cache",
     R"({"MAX_NORMAL_SIZE":"1g","max_intelligent_size":"2g","Refresh_time":"3600","Cache_Part":true})",
     R"(<!--#start 500 -->
	<config>
	<cache  max_cache_size='1g' max_bigobj_size='2g' refresh_time='3600' cache_part='1'/>
</config>)"},
    {"CacheWithoutPart", ".cache", R"({"Max_normal_size":"1g","CachePart":true})",
     R"(<!--#start 500 -->
	<config>
	<cache  max_cache_size='1g' max_bigobj_size='' refresh_time='' cache_part='0'/>
</config>)"},
    {"CachePartNotBool", ".cache", R"({"cache_part":1})", "",
     "build cache  json unmarshal failed["},
    // _cache
    {"NodeCache", "_cache", R"({"Mem_cache":"1g","Disk_cache":"100g","Disk_cache_dir":"/data"})",
     R"(<!--#start 500 -->
	<config>
		<cache memory='1g' disk='100g' disk_dir='/data'/>
	</config>)"},
    {"NodeCacheWrongType", "_cache", R"({"Mem_cache":1})", "",
     "build cache  json unmarshal failed.\n"},
    // .errorurl
    {"ErrorUrl", ".errorurl", R"({"Url":"http://err.example.com/"})",
     R"(<!--#start 500 -->
	<config>
	<nimbrex error='http://err.example.com/'/>
</config>
)"},
    {"ErrorUrlEmpty", ".errorurl", R"({"Url":""})", "<!--#start 500 -->\n\t<config>\n</config>\n"},
    {"ErrorUrlNotJson", ".errorurl", "x", "", "build error url  json unmarshal failed["},
    // .https
    {"Https", ".https",
     R"({"Certificate":"C","Key":"K","Cipher":"HIGH","Protocols":"TLSv1.2","Http2":1,"Port":"443","Http2HttpsCode":301})",
     R"(<!--#start 10 -->
	<config>
		<listen ip='*' port='443' type='https' certificate='{ssl}nodegroup_config.server.crt' certificate_key='{ssl}nodegroup_config.server.key' cipher='HIGH' protocols='TLSv1.2' sni='1' http2='1'/>
		<http2https_code>301</http2https_code>
	</config>)"},
    {"HttpsPlain", ".https", R"({"Certificate":"C","Key":"K","Port":"8443","Http2":2})",
     R"(<!--#start 10 -->
	<config>
		<listen ip='*' port='8443' type='https' certificate='{ssl}nodegroup_config.server.crt' certificate_key='{ssl}nodegroup_config.server.key' cipher='' protocols='' sni='1' />
	</config>)"},
    {"HttpsAdminPort", ".https", R"({"Certificate":"C","Key":"K","Port":"3311"})", "",
     "port can not 3311 or 80\n"},
    {"HttpsPort80", ".https", R"({"Port":"80"})", "", "port can not 3311 or 80\n"},
    {"HttpsPortNumber", ".https", R"({"Port":443})", ""},
    // .ipfrequency
    {"Ipfrequency", ".ipfrequency", R"({"Type":0,"Time":100,"Second":10})",
     R"(<!--#start 500 -->
<config>
	<request >
		<table name='BEGIN'>
		<chain action='deny'>
			<acl_ip_rate request='100' second='10'></acl_ip_rate>
		</chain>
		</table>
	</request>
</config>
)"},
    {"IpfrequencyPerUrl", ".ipfrequency", R"({"Type":1,"Time":100,"Second":10})",
     R"(<!--#start 500 -->
<config>
	<request >
		<table name='BEGIN'>
		<chain action='deny'>
			<acl_ip_url_rate request='100' second='10'></acl_ip_url_rate>
		</chain>
		</table>
	</request>
</config>
)"},
    {"IpfrequencyFraction", ".ipfrequency", R"({"Time":1.5})", "",
     "iprate value unmarshal error ["},
    // .iptables
    {"Iptables", ".iptables", R"({"Status":1})",
     R"(<!--#start 500 -->
<config>
	<block_ip_cmd>/sbin/iptables -I torvel -s ${ip} -j DROP</block_ip_cmd>
	<unblock_ip_cmd>/sbin/iptables -D torvel -s ${ip} -j DROP</unblock_ip_cmd>
	<flush_ip_cmd>/sbin/iptables -F torvel</flush_ip_cmd>
</config>
)"},
    {"IpsetWithoutBltime", ".iptables", R"({"Status":2})", kIpsetHead + kIpsetTail,
     "get bltime err["},
    {"IpsetWithTimeout",
     ".iptables",
     R"({"Status":2})",
     kIpsetHead + " timeout 600 " + kIpsetTail,
     "",
     NodeKind::kEdge,
     std::string(R"({"Time":600})")},
    {"IpsetBltimeZero",
     ".iptables",
     R"({"Status":2})",
     kIpsetHead + kIpsetTail,
     "",
     NodeKind::kEdge,
     std::string(R"({"Time":0,"Wh_time":5})")},
    {"IpsetBltimeBroken",
     ".iptables",
     R"({"Status":2})",
     kIpsetHead + kIpsetTail,
     "get bltime err[",
     NodeKind::kEdge,
     std::string("{")},
    {"IptablesOtherStatus", ".iptables", R"({"Status":0})",
     "<!--#start 500 -->\n<config>\n</config>\n"},
    {"IptablesNotJson", ".iptables", "", "", "build iptables  json unmarshal failed["},
    // .life_time
    {"LifeTime", ".life_time", R"({"keep_alive":"60","connect_time_out":"10","time_out":"30"})",
     R"(<!--#start 500 -->
	<config>
	<keep_alive>60</keep_alive>
	<connect_timeout>10</connect_timeout>
	<timeout>30</timeout>
</config>
)"},
    {"LifeTimeWrongType", ".life_time", R"({"Keep_alive":60})", ""},
    // .logrotate
    // (its settings and what they print: handlers/ng_apply_test)
    {"LogRotate", ".logrotate", R"({"Log_rotate_time":"2","Radio":50,"Log_store_day":30})",
     "<config><log radio='50' logs_day='30'/></config>\n"},
    {"LogRotateDefaultDays", ".logrotate",
     R"({"Log_rotate_time":"5","Log_type":"minute","Radio":1})",
     "<config><log radio='1' logs_day='7'/></config>\n"},
    {"LogRotateWrongType", ".logrotate", R"({"Log_rotate_time":2})", ""},
    // .long_connect
    {"LongConnect", ".long_connect", R"({"Keep_alive_count":"100"})",
     R"(<!--#start 500 -->
	<config>
	<keep_alive_count>100</keep_alive_count>
</config>
)"},
    {"LongConnectWrongType", ".long_connect", R"({"Keep_alive_count":100})", ""},
    // .max_per_ip
    {"MaxPerIp", ".max_per_ip", R"({"Max_per_ip":"20","Per_ip_deny":1,"Max":"5000"})",
     R"(<!--#start 500 -->
	<config>
	<connect max_per_ip='20' max='5000' per_ip_deny='1'></connect>
</config>
)"},
    {"MaxPerIpWrongType", ".max_per_ip", R"({"Per_ip_deny":"1"})", "",
     "build max per ip  json unmarshal failed["},
    // .maxshowdata
    {"MaxShowData", ".maxshowdata", R"({"Count":"200"})",
     R"(<!--#start 500 -->
	<config>
	<max_connect_info>200</max_connect_info>
	</config>
)"},
    {"MaxShowDataWrongType", ".maxshowdata", R"({"Count":200})", ""},
    // _router
    {"NodeRouter", "_router", R"({"Out_ip":"10.0.0.7"})",
     R"(<!--#start 500 -->
<config>
	<request >
		<table name='BEGIN'>
			<chain  action='continue' >
				<mark_self_ip   ip='10.0.0.7'></mark_self_ip>
			</chain>
		</table>
	</request>
</config>
)"},
    {"NodeRouterDash", "_router", R"({"out_ip":"-"})",
     R"(<!--#start 500 -->
<config>
	<request >
		<table name='BEGIN'>
			<chain  action='continue' >
				<mark_self_ip   ip=''></mark_self_ip>
			</chain>
		</table>
	</request>
</config>
)"},
    {"NodeRouterNotJson", "_router", "?",
     R"(<!--#start 500 -->
<config>
	<request >
		<table name='BEGIN'>
			<chain  action='continue' >
				<mark_self_ip   ip=''></mark_self_ip>
			</chain>
		</table>
	</request>
</config>
)"},
    // .param: every stored row, not the value passed in
    {"Param",
     ".param",
     R"({"Paramname":"ignored","Paramvalue":"x"})",
     R"(<!--#start 499 -->
	<config>
	<request>
		<table name='BEGIN'>
			<chain action='table:~waf' id='0'>
</chain>
		</table>
		<table name='~waf'>
			<chain  action='deny' >
				<mark_param   name='id'  value='1 or 1=1' get='1'  post='1'  icase='1'  charset=''></mark_param>
			</chain>
			<chain  action='deny' >
				<mark_param   name='cmd'  value='rm' get='1'  post='1'  icase='1'  charset=''></mark_param>
			</chain>
		</table>
	</request>
</config>
)",
     "",
     NodeKind::kEdge,
     kNoBltime,
     {R"({"Paramname":"id","Paramvalue":"1 or 1=1"})", "not json",
      R"({"paramname":"cmd","paramvalue":"rm"})", R"({"Paramname":5})"}},
    {"ParamNoValidRow",
     ".param",
     R"({"Paramname":"id","Paramvalue":"1"})",
     "",
     "",
     NodeKind::kEdge,
     kNoBltime,
     {"[]"}},
    // .place_black_white
    {"PlaceBlackWhite", ".place_black_white", R"({"ViewGroupName":"cn_black"})",
     R"(<!--#start 500 -->
<config>
	<request>
		<table name='BEGIN'>
			<chain action='continue'>
			<mark_geo   file='{run}/../etc/cn_black.line.gz' name='_geo' url='https://geo.example.net/cn_black.line.gz' flush_time='86400'></mark_geo>
			</chain>
		</table>
	</request>
</config>
)"},
    {"PlaceBlackWhiteNoName", ".place_black_white", R"({"ViewGroupName":""})", ""},
    {"PlaceBlackWhiteLeavesEtc", ".place_black_white", R"({"ViewGroupName":"../../x"})", "",
     "buildPlaceBlackWhite: refused name ["},
    // .upstream_sign
    {"UpstreamSignCenterWhole", ".upstream_sign", "k1",
     R"(<!--#start 10 -->
	<config><upstream_sign>k1</upstream_sign>
		<request><table name='BEGIN'><chain action='continue'><mark_parent sign='k1'></mark_parent></chain></table></request>
</config>)",
     "", NodeKind::kCenter},
    {"UpstreamSignCenterFields", ".upstream_sign", "k1|k2|k3",
     R"(<!--#start 10 -->
	<config><upstream_sign>k1</upstream_sign>
		<request><table name='BEGIN'><chain action='continue'><mark_parent sign='k1|k2|k3'></mark_parent></chain></table></request>
</config>)",
     "", NodeKind::kCenter},
    {"UpstreamSignOrdinary", ".upstream_sign", "k1|k2",
     "<!--#start 10 -->\n\t<config><upstream_sign>k1</upstream_sign>\n</config>"},
};

// The label becomes the last part of the test name, as in
// NgItems/NgTextTest.Generates/AnticcCaptcha. GoogleTest therefore requires labels to be unique,
// not empty, and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(NgItems, NgTextTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<NgCase>& info) {
                           return info.param.label;
                         });

// ".js_module_extend" has no text: it only writes its module file.
TEST(NgDispatch, FindsExactNamesAndSkipsCenterItems) {
  // The leading character is part of the name: .cache and _cache are two items with different
  // generators.
  for (const char* name : {".anticc", ".blacktime", ".cache", "_cache", ".errorurl", ".https",
                           ".ipfrequency", ".iptables", ".life_time", ".logrotate",
                           ".long_connect", ".max_per_ip", ".maxshowdata", "_router", ".param",
                           ".place_black_white", ".upstream_sign"}) {
    EXPECT_NE(FindNgText(name), nullptr) << name;
  }
  // Near misses: no leading character, other letter case, the wrong leading character, a trailing
  // blank and the empty name. A lookup that trims or folds its argument would fail here.
  for (const char* name : {"anticc", ".ANTICC", "_anticc", ".cache ", "_telnet", ".bltime", "",
                           ".js_module_extend"}) {
    EXPECT_EQ(FindNgText(name), nullptr) << name;
  }
  // Collects the skipped names in the order asked. The single comparison below thus covers both
  // sides: six names must be skipped, and the seven from .cache to .logrotate must not be.
  std::vector<std::string> skipped;
  for (const char* name :
       {".anticc", ".iptables", ".blacktime", ".max_per_ip", ".ipfrequency", ".place_black_white",
        ".cache", "_cache", ".https", ".param", ".upstream_sign", "_router", ".logrotate"}) {
    if (IsCenterSkipped(name)) skipped.push_back(name);
  }
  EXPECT_EQ(skipped, (std::vector<std::string>{".anticc", ".iptables", ".blacktime", ".max_per_ip",
                                               ".ipfrequency", ".place_black_white"}));
}

// The value is one that renders in the table above, so the empty base is the sole reason for the
// empty text. The message must be complete, down to its line feed.
TEST(NgTextInputs, PlaceBlackWhiteNeedsTheDownloadBase) {
  test::CaptureLog log;
  // The members left out, bltime and params, take their defaults; this item does not depend on
  // them.
  NgInputs in{kSslDir, std::string(kRunDir) + "/../etc/", ""};
  EXPECT_EQ(FindNgText(".place_black_white")(R"({"ViewGroupName":"cn_black"})", RenderEnv{}, in),
            "");
  EXPECT_EQ(log.Out(), "place black white: geo_download_base is not configured\n");
}

// With sync on, the web server reports to the agent's loopback endpoint,
// wherever the configuration puts it.
TEST(NgTextInputs, TheReportUrlFollowsTheLoopbackAddress) {
  Config config;
  config.loopback_listen = "127.0.0.2:4000";
  // Built after the address is set, and kept as a local because env.node holds only a pointer to
  // it during the call.
  Node node(Paths("/nonexistent"), config);
  RenderEnv env;
  env.node = &node;
  // Default inputs are enough, as the address comes from env.node. The table cases set no node and
  // expect port 3319 instead.
  std::string text = FindNgText(".blacktime")(R"({"Sync":1})", env, NgInputs{});
  EXPECT_NE(text.find("<report_url>http://127.0.0.2:4000/report</report_url>"), std::string::npos)
      << text;
}

// The certificate pair's names, and the decoded records the caller applies.
TEST(NgTextInputs, RecordsOfTheItemsWithEffects) {
  // The names are joined to the directory without resolving the "..", and they are the same paths
  // that the Https case expects in its listen element.
  EXPECT_EQ(NgCertPath(kSslDir), "/inst/bin/../ssl/nodegroup_config.server.crt");
  EXPECT_EQ(NgKeyPath(kSslDir), "/inst/bin/../ssl/nodegroup_config.server.key");

  std::optional<NgLogRotation> log =
      DecodeNgLogRotation(R"({"Log_rotate_time":"5","Log_type":"minute","Radio":20})");
  // Must be an ASSERT, since reading through an empty optional is undefined.
  ASSERT_TRUE(log);
  // For type minute the interval goes into the first cron field, so 5 means every fifth minute.
  EXPECT_EQ(log->schedule, "*/5 * * * *");
  EXPECT_EQ(log->radio, 20);
  // Log_store_day is missing from this value, so the default of 7 days applies.
  EXPECT_EQ(log->days, 7);
  log = DecodeNgLogRotation(R"({"Log_rotate_time":"3","Log_type":"hour","Log_store_day":15})");
  ASSERT_TRUE(log);
  // For type hour the interval moves to the second field and the minute is fixed at 0. With "*"
  // there the job would run at each minute of every third hour.
  EXPECT_EQ(log->schedule, "0 */3 * * *");
  EXPECT_EQ(log->days, 15);

  // "Y29uc29sZS5sb2coMSk7" is "console.log(1);".
  Result<NgModule> module = DecodeNgModule(R"({"FileName":"m.js","File":"Y29uc29sZS5sb2coMSk7"})");
  // The result is checked before it is read, and a failure shows the decoder's message.
  ASSERT_TRUE(module.ok()) << module.status().message();
  EXPECT_EQ(module->file_name, "m.js");
  EXPECT_EQ(module->bytes, "console.log(1);");
  // The File text has three characters and no padding. Padded base64 comes in groups of four, so
  // the record is refused rather than decoded in part.
  EXPECT_FALSE(DecodeNgModule(R"({"FileName":"m.js","File":"YWI"})").ok());
}

}  // namespace
}  // namespace qv
