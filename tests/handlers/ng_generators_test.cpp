/*
 * Looks up the generator of each node-group item by name, runs it against a real store in a
 * sandbox installation and compares its text and printed output with exact expectations. The items
 * whose result is plain text are rows of one table, run by a parameterized test that first sets
 * the node kind and stores the rows a case needs. Items that also write files, settings or site
 * rows have tests of their own. The configuration and the settings are shared by the whole
 * process, so the fixture's SetUp must prepare the store and the geo base before a generator runs.
 */
#include "handlers/ng_generators.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/run_dir.h"
#include "node_store.h"
#include "store/node_init.h"
#include "store/settings.h"
#include "store/site_items.h"
#include "test_support.h"

namespace qv {
namespace {

// The prefix of the url expected from ".place_black_white"; the group name and ".line.gz" follow
// it.
constexpr char kGeoBase[] = "https://geo.example.net";

// A node-group row of the site "." stored before the generator runs.
struct StoredItem {
  // The name exactly as stored, which need not start with a dot: the ban time lies under "bltime",
  // the parameter rules under ".param".
  std::string name;
  // Matters for "bltime", where only id 1 is read, and for ".param", where it sets the order of
  // the rules.
  int64_t id;
  std::string value;
};

// The last three fields have defaults, so a simple case ends after its expected text, and then
// expects no output at all.
struct NgCase {
  // Becomes part of the test's name, so it must be unique and consist of letters, digits and
  // underscores.
  const char* label;
  std::string name;
  std::string value;
  std::string want;  // "{ssl}" and "{run}" stand for the sandbox's directories
  // The generator's whole output when it has no "[", else the output's
  // beginning up to and including the first "[".
  std::string log = "";
  // "1" runs the case as a center node, "0" as an ordinary one.
  std::string router_flag = "0";
  std::vector<StoredItem> stored = {};
};

// GoogleTest calls this to show the parameter; without it a failure would print the struct as raw
// bytes.
void PrintTo(const NgCase& c, std::ostream* os) { *os << c.label; }

// Replaces each occurrence from left to right. from must not be empty, as an empty text is found
// at each position and the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. With "{run}/x" and "/r" the result is "/r/x" and the search continues
  // at position 2.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Returns the permission bits without the file type. A failed stat is reported with the path and
// gives 0.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Holds the installation, the captured output and the database. They are destroyed in reverse
// order, so the database is closed before its directory goes.
class NgGeneratorTest : public testing::Test {
 protected:
  // The store must be initialized before it is opened, and each ASSERT stops a test that could
  // only fail in confusing ways later.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(test::InitNodeStore(tree_.node()));
    db_ = Db::Open(DbPath());
    ASSERT_TRUE(db_);
    // Changes one field on a copy and puts the copy back, which leaves the rest of the shared
    // configuration as InitNodeStore left it.
    Config config = GetConfig();
    config.geo_download_base = kGeoBase;
    SetConfig(config);
  }

  // An ASSERT in here only ends this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // as well.
  void Set(const std::string& name, const std::string& value) {
    ASSERT_TRUE(ChangeSetting(*db_, name, value).ok());
  }
  // Stores under the site ".", which is where the generators look for node-group rows.
  void Store(const StoredItem& item) {
    ASSERT_TRUE(vhost_configs::AddConfig(*db_, ".", item.name, item.value, item.id).ok());
  }

  // Runs the item's generator; returns its text and what it printed.
  std::pair<std::string, std::string> Generate(const std::string& name, const std::string& value) {
    // An unknown name gives a null pointer. The expectation records it, and the early return keeps
    // the test from calling it; ASSERT cannot be used in a function that returns a value.
    NgGenerator generator = FindNgGenerator(name);
    EXPECT_NE(generator, nullptr) << name;
    if (!generator) return {};
    // Output of earlier calls stays in the capture, so only what follows this point belongs to the
    // generator.
    size_t before = log_.Out().size();
    std::string text = generator(value, *db_);
    return {text, log_.Out().substr(before)};
  }

  test::InstallTree tree_;
  test::CaptureLog log_;
  std::unique_ptr<Db> db_;
};

// Joins the fixture with the parameter, so each row of the table runs as its own test on a new
// installation.
class NgTextTest : public NgGeneratorTest, public testing::WithParamInterface<NgCase> {};

TEST_P(NgTextTest, Generates) {
  const NgCase& c = GetParam();
  // Set for ordinary nodes too, so that a case does not depend on the default of the setting.
  ASSERT_NO_FATAL_FAILURE(Set("router_flag", c.router_flag));
  for (const StoredItem& item : c.stored) ASSERT_NO_FATAL_FAILURE(Store(item));
  auto [text, log] = Generate(c.name, c.value);
  // The sandbox's directories are known only at run time, so the table carries marks that are
  // filled in here. A text without marks is left as it is.
  EXPECT_EQ(text, Replace(Replace(c.want, "{ssl}", SslDir()), "{run}", GetRunDir()));
  // What follows the first "[" is the detail of an error and is not compared. For "get bltime
  // err[" the position is 14, so the first 15 characters must match. An expected log without "["
  // is compared whole, and an empty one therefore demands silence.
  size_t bracket = c.log.find('[');
  EXPECT_EQ(bracket == std::string::npos ? log : log.substr(0, bracket + 1), c.log);
}

// The {{session_key}} marks belong to the expected text and are not filled in by the generator.
// This body ends without a newline, unlike the next two.
constexpr char kCaptchaBody[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n"
    "Cache-Control: no-cache,no-store\r\n\r\n<html><body><img "
    "src='/TORVEL_CCIMG.php?k={{session_key}}'><form action='/TORVEL_CCIMG.php' method='get'>"
    "<input name='k' value='{{session_key}}' type='hidden'><input name='v' value=''/>"
    "<input type='submit'/></form></body></html>";
// {{revert:url}} likewise stays in the text as written. The connection is kept alive here, while
// the captcha closes it.
constexpr char kScriptBody[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: keep-alive\r\n"
    "Cache-Control: no-cache,no-store\r\n\r\n<html><body><script language=\"javascript\">"
    "{{revert:url}};window.location=url;</script></body></html>\n";
// Model 0 is expected to give this body; {{url}} occurs twice, in the header and in the link.
constexpr char kRedirectBody[] =
    "HTTP/1.1 302 FOUND\r\nConnection: keep-alive\r\nLocation: {{url}}\r\n\r\n"
    "<html><body><a href=\"{{url}}\">continue</a></body></html>\n";

// The challenge bodies are fixed texts of known length.
TEST(NgAnticcBodies, HaveTheirLengths) {
  // The sizes count an escape such as \r as one byte. They pin the constants above, so an
  // accidental edit to one of them is noticed apart from the generator cases.
  EXPECT_EQ(std::string(kCaptchaBody).size(), 340u);
  EXPECT_EQ(std::string(kScriptBody).size(), 218u);
  EXPECT_EQ(std::string(kRedirectBody).size(), 122u);
}

// Request 10 and second 5 are fixed in the text, so each case that uses it must pass these two
// numbers. CDATA lets the HTML body stand in the XML without escaping, and the two spaces before
// wl belong to the expected text.
std::string Anticc(const std::string& body) {
  return "<!--#start 500 -->\n\t<config>\n\t<request>\n\t\t<table name='ng-anticc'>\n"
         "\t\t\t<mark_anti_cc request='10' second='5'  wl='1' fix_url='1'>\n"
         "\t\t\t<![CDATA[" +
         body + "]]></mark_anti_cc>\n\t\t</table>\n\t</request>\n</config>\n";
}

// Must be defined before the table that joins it: both are initialized at run time, in the order
// in which they stand in the source.
const std::string kIpsetTail =
    R"(</block_ip_cmd>
	<unblock_ip_cmd>/usr/sbin/ipset del blacklist ${ip}</unblock_ip_cmd>
	<flush_ip_cmd>/usr/sbin/ipset flush blacklist</flush_ip_cmd>
</config>
)";
// Ends right after the address, where " timeout 600 " goes in when a ban time is stored. Followed
// directly by the tail it is the text without a timeout.
const std::string kIpsetHead =
    "<!--#start 500 -->\n<config>\n"
    "\t<block_ip_cmd>/usr/sbin/ipset add blacklist ${ip}";

// Field names match without regard to case, as "request" and "MAX_NORMAL_SIZE" show, but
// "CachePart" is not "cache_part" and leaves 0. A field of the wrong type normally gives an empty
// text; "_router" instead falls back to an empty ip, as it does for "-". For ".upstream_sign" the
// first part of "k1|k2|k3" goes into the element, while the parent mark on a center node keeps the
// whole value. Ipset without a usable ban time still gives a text, just without a timeout.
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
     "0",
     {{"bltime", 1, R"({"Time":600})"}}},
    {"IpsetBltimeZero",
     ".iptables",
     R"({"Status":2})",
     kIpsetHead + kIpsetTail,
     "",
     "0",
     {{"bltime", 1, R"({"Time":0,"Wh_time":5})"}}},
    {"IpsetBltimeOtherId",
     ".iptables",
     R"({"Status":2})",
     kIpsetHead + kIpsetTail,
     "get bltime err[",
     "0",
     {{"bltime", 2, R"({"Time":600})"}}},
    {"IpsetBltimeBroken",
     ".iptables",
     R"({"Status":2})",
     kIpsetHead + kIpsetTail,
     "get bltime err[",
     "0",
     {{"bltime", 1, "{"}}},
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
    {"LogRotate", ".logrotate", R"({"Log_rotate_time":"2","Radio":50,"Log_store_day":30})",
     "<config><log radio='50' logs_day='30'/></config>\n",
     "update all vhost log_rotate_time 0 */2 * * *\n"},
    {"LogRotateDefaultDays", ".logrotate",
     R"({"Log_rotate_time":"5","Log_type":"minute","Radio":1})",
     "<config><log radio='1' logs_day='7'/></config>\n",
     "update all vhost log_rotate_time */5 * * * *\n"},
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
     "0",
     {{".param", 1, R"({"Paramname":"id","Paramvalue":"1 or 1=1"})"},
      {".param", 2, "not json"},
      {".param", 3, R"({"paramname":"cmd","paramvalue":"rm"})"},
      {".param", 4, R"({"Paramname":5})"}}},
    {"ParamNoValidRow",
     ".param",
     R"({"Paramname":"id","Paramvalue":"1"})",
     "",
     "",
     "0",
     {{".param", 1, "[]"}}},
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
     "", "1"},
    {"UpstreamSignCenterFields", ".upstream_sign", "k1|k2|k3",
     R"(<!--#start 10 -->
	<config><upstream_sign>k1</upstream_sign>
		<request><table name='BEGIN'><chain action='continue'><mark_parent sign='k1|k2|k3'></mark_parent></chain></table></request>
</config>)",
     "", "1"},
    {"UpstreamSignOrdinary", ".upstream_sign", "k1|k2",
     "<!--#start 10 -->\n\t<config><upstream_sign>k1</upstream_sign>\n</config>"},
};

// The table is an ordinary array, so a case is added by adding a row to it; no further
// registration is needed.
INSTANTIATE_TEST_SUITE_P(NgItems, NgTextTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<NgCase>& info) {
                           // Names the tests after their labels instead of their index, so
                           // inserting a row does not rename the others.
                           return info.param.label;
                         });

TEST(NgDispatch, FindsExactNamesAndSkipsCenterItems) {
  // Each name needs a generator, including ".js_module_extend", which has no row in the table
  // above because it returns an empty text.
  for (const char* name : {".anticc", ".blacktime", ".cache", "_cache", ".errorurl", ".https",
                           ".ipfrequency", ".iptables", ".js_module_extend", ".life_time",
                           ".logrotate", ".long_connect", ".max_per_ip", ".maxshowdata", "_router",
                           ".param", ".place_black_white", ".upstream_sign"}) {
    EXPECT_NE(FindNgGenerator(name), nullptr) << name;
  }
  // Near misses must not match: no prefix, upper case, the other prefix, a trailing space.
  // "_telnet" has no generator, and ".bltime" is not an item name, as the item is called
  // ".blacktime".
  for (const char* name : {"anticc", ".ANTICC", "_anticc", ".cache ", "_telnet", ".bltime", ""}) {
    EXPECT_EQ(FindNgGenerator(name), nullptr) << name;
  }
  // Names are collected in the order they are asked for, so the expected list has to keep the
  // order of the loop.
  std::vector<std::string> skipped;
  for (const char* name :
       {".anticc", ".iptables", ".blacktime", ".max_per_ip", ".ipfrequency", ".place_black_white",
        ".cache", "_cache", ".https", ".param", ".upstream_sign", "_router", ".logrotate"}) {
    if (IsCenterSkipped(name)) skipped.push_back(name);
  }
  // The other names, among them ".cache", ".https" and ".upstream_sign", must stay off the list,
  // because a center node still builds them.
  EXPECT_EQ(skipped, (std::vector<std::string>{".anticc", ".iptables", ".blacktime", ".max_per_ip",
                                               ".ipfrequency", ".place_black_white"}));
}

// The listener's certificate pair is written owner-only; a refused port
// keeps the pair of the previous value.
TEST_F(NgGeneratorTest, HttpsWritesTheCertificatePair) {
  // Both paths are put together by hand here, so the two functions are checked against fixed names
  // and not against each other.
  std::string crt = SslDir() + "nodegroup_config.server.crt";
  std::string key = SslDir() + "nodegroup_config.server.key";
  EXPECT_EQ(NodeGroupCertPath(), crt);
  EXPECT_EQ(NodeGroupKeyPath(), key);
  // An empty text would mean that the item was refused and no pair written, which makes the rest
  // of the test pointless.
  ASSERT_NE(Generate(".https", R"({"Certificate":"CERT-1","Key":"KEY-1","Port":"443"})").first, "");
  EXPECT_EQ(test::ReadText(crt), "CERT-1");
  EXPECT_EQ(test::ReadText(key), "KEY-1");
  EXPECT_EQ(Mode(crt), 0600u);
  EXPECT_EQ(Mode(key), 0600u);
  // The refusal of port 3311 has to come before the files are touched. If the pair were written
  // first, the next lines would read CERT-2 and KEY-2 while the running listener still used the
  // old text.
  EXPECT_EQ(Generate(".https", R"({"Certificate":"CERT-2","Key":"KEY-2","Port":"3311"})").first,
            "");
  EXPECT_EQ(test::ReadText(crt), "CERT-1");
  EXPECT_EQ(test::ReadText(key), "KEY-1");
}

TEST_F(NgGeneratorTest, HttpsReportsAnUnwritableCertificate) {
  // Takes away the directory the pair is written to, so the first of the two files already fails.
  std::filesystem::remove_all(SslDir());
  auto [text, log] = Generate(".https", R"({"Certificate":"C","Key":"K","Port":"443"})");
  EXPECT_EQ(text, "");
  // Only the beginning is compared, since the rest describes the system's error.
  EXPECT_TRUE(log.starts_with("create certificate file err[")) << log;
}

// Log rotation: the schedule and ratio settings, every site's schedule, and
// the retention days kept as a setting.
TEST_F(NgGeneratorTest, LogRotateStoresSettingsAndSiteSchedules) {
  // The rows are inserted with nothing but a name, so a schedule read from them later was put
  // there by the generator.
  for (const char* site : {"a.com", "b.com"}) {
    ASSERT_TRUE(db_->Run("insert into vhost (name) values (?)", {site}).ok());
  }
  struct {
    std::string value, schedule, radio, days;
  } cases[] = {
      {R"({"Log_rotate_time":"5","Log_type":"minute","Radio":20})", "*/5 * * * *", "20", "7"},
      {R"({"Log_rotate_time":"3","Log_type":"hour","Radio":0,"Log_store_day":15})", "0 */3 * * *",
       "0", "15"},
  };
  // Both cases run on the same store, so the second one must overwrite the settings and the site
  // schedules of the first.
  for (const auto& c : cases) {
    ASSERT_NE(Generate(".logrotate", c.value).first, "") << c.value;
    EXPECT_EQ(GetSettingStrVal("log_rotate_time"), c.schedule);
    EXPECT_EQ(GetSettingStrVal("log_radio"), c.radio);
    // The getter returns a number, which is turned into text to fit the table.
    EXPECT_EQ(std::to_string(GetSlaveLogDay()), c.days);
    std::vector<std::string> schedules;
    Result<Rows> rows = db_->Query("select log_rotate_time from vhost order by name");
    ASSERT_TRUE(rows.ok());
    // Each row is read after Next() has moved to it, and a failed Scan ends the test rather than
    // adding an empty schedule.
    while (rows->Next()) {
      std::string schedule;
      ASSERT_TRUE(rows->Scan(schedule).ok());
      schedules.push_back(schedule);
    }
    // Two equal entries, one for a.com and one for b.com; a missing update of either would leave a
    // different list.
    EXPECT_EQ(schedules, (std::vector<std::string>{c.schedule, c.schedule})) << c.value;
  }
}

TEST_F(NgGeneratorTest, PlaceBlackWhiteNeedsTheDownloadBase) {
  // Replaces the whole configuration with defaults, so the base set by SetUp is empty again. The
  // next fixture sets its own.
  SetConfig(Config{});
  auto [text, log] = Generate(".place_black_white", R"({"ViewGroupName":"cn_black"})");
  EXPECT_EQ(text, "");
  // The whole output is compared, so the refusal must be the only line printed.
  EXPECT_EQ(log, "place black white: geo_download_base is not configured\n");
}

// The module item returns no text in any case here, so these tests judge it by the directory's
// content and the printed lines.
class NgModuleTest : public NgGeneratorTest {
 protected:
  std::string Dir() const { return GetInvokedDir() + "/../etc/js_module_extend/"; }
  // The module's bytes, base64 "Y29uc29sZS5sb2coMSk7" is "console.log(1);".
  static std::string Value(const std::string& file_name,
                           const std::string& file = "Y29uc29sZS5sb2coMSk7") {
    // Builds the JSON by joining strings, without escaping, which is enough for names and base64
    // texts that hold no quotes or backslashes.
    return R"({"Config":"c","FileName":")" + file_name + R"(","File":")" + file + R"("})";
  }
  // Lists what lies in the directory, in no fixed order, so a comparison with more than one name
  // would have to sort first.
  std::vector<std::string> DirEntries() const {
    std::vector<std::string> names;
    // Receives the error when the directory is missing; the range is then empty and no exception
    // is thrown.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(Dir(), ignored)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
};

// The module file holds the decoded bytes, owner-only, and no node-group
// file is asked for; a new value replaces the file whole.
TEST_F(NgModuleTest, WritesTheDecodedModule) {
  auto [text, log] = Generate(".js_module_extend", Value("m.js"));
  EXPECT_EQ(text, "");
  // The whole output on success is this one line, without the file's name or content.
  EXPECT_EQ(log, "build js module extend...\n");
  EXPECT_EQ(test::ReadText(Dir() + "m.js"), "console.log(1);");
  EXPECT_EQ(Mode(Dir() + "m.js"), 0600u);
  // "YWI=" is "ab", two bytes over the earlier fifteen. A write that did not truncate would leave
  // the old tail in place.
  EXPECT_EQ(Generate(".js_module_extend", Value("m.js", "YWI=")).first, "");
  EXPECT_EQ(test::ReadText(Dir() + "m.js"), "ab");
  // Also rules out a temporary file left over from the replacement.
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"m.js"});
  // The file is found through the FileName in the value. The bytes given here differ from the
  // stored "ab", and that does not matter.
  deleteJSModuleExtendFile(Value("m.js"));
  EXPECT_TRUE(DirEntries().empty());
}

// Names that would leave the module directory and values that do not
// decode write nothing and say why in one line.
TEST_F(NgModuleTest, RefusesBadNamesAndValues) {
  // An empty name and "." would mean the directory itself. The same base64 text that works as
  // "YWI=" fails without its padding, and "not base64!" contains characters outside the alphabet.
  struct {
    std::string value, log;
  } cases[] = {
      {Value("../m.js"), "buildJSModuleExtend: refused name [../m.js]"},
      {Value("a/m.js"), "buildJSModuleExtend: refused name [a/m.js]"},
      {Value(".."), "buildJSModuleExtend: refused name [..]"},
      {Value("."), "buildJSModuleExtend: refused name [.]"},
      {Value("..m.js"), "buildJSModuleExtend: refused name [..m.js]"},
      {Value(""), "buildJSModuleExtend: refused name []"},
      {Value("m.js", "not base64!"), "js module extend config json unmarshal error,err="},
      {Value("m.js", "YWI"), "js module extend config json unmarshal error,err="},
      {R"({"FileName":5})", "js module extend config json unmarshal error,err="},
  };
  for (const auto& c : cases) {
    auto [text, log] = Generate(".js_module_extend", c.value);
    EXPECT_EQ(text, "");
    // Stops the test when the first line is missing, since the substr that follows would throw on
    // a shorter text.
    ASSERT_TRUE(log.starts_with("build js module extend...\n")) << log;
    std::string line = log.substr(std::string("build js module extend...\n").size());
    EXPECT_TRUE(line.starts_with(c.log)) << line;
    // One newline in the remainder means one line: the refusal is reported once and no second
    // message follows.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  }
  // Checked after the loop, so one look covers all cases; the directory may be empty or not exist
  // at all.
  EXPECT_TRUE(DirEntries().empty());
  // The place "../m.js" would lead to from the module directory.
  EXPECT_FALSE(test::FileExists(GetInvokedDir() + "/../etc/m.js"));
}

TEST_F(NgModuleTest, DeleteKeepsFilesOutsideTheDirectory) {
  // Puts a file right above the module directory, where the name in the next line leads.
  test::WriteText(EtcDir() + "keep.js", "x");
  deleteJSModuleExtendFile(Value("../keep.js"));
  EXPECT_TRUE(test::FileExists(EtcDir() + "keep.js"));
  // The deletion returns no status, so the printed refusal is how the test tells a refused name
  // from a file that was merely not found.
  EXPECT_NE(log_.Out().find("deleteJSModuleExtendFile: refused name [../keep.js]"),
            std::string::npos);
}

}  // namespace
}  // namespace qv
