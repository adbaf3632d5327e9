/*
 * Runs the admin operations of Torvel against a stub server and checks both what they return and
 * what they send. A table row scripts the stub's reply, makes one call and renders the result as
 * text through Show; the test then compares that text with the expected outcome and the recorded
 * request with the row's method, address and parameters. The later tests cover what one row can't
 * express: several replies to the same client, text in the log, files in the tree, and no server
 * at all. Client and stub must be given matching credentials, or the stub answers as unauthorised.
 */
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "test_support.h"
#include "torvel_stub.h"
#include "webadmin/torvel.h"

namespace qv {
namespace {

using Json = nlohmann::json;

constexpr char kPassword[] = "s3cret-pw";

// Results of different types are reduced to one string so that a single outcome column can hold
// them. A failure starts with "error: ", which keeps it apart from a successful empty text.
std::string Show(const Status& status) { return status.ok() ? "ok" : "error: " + status.message(); }
// `format` runs only when there is a value; a failure falls through to the Status form, so a
// formatter needn't handle errors.
template <class T, class F>
std::string Show(const Result<T>& result, F format) {
  return result.ok() ? format(result.value()) : Show(result.status());
}
// The text is passed on unchanged, so an expected "" means success with an empty string and not a
// failure.
std::string Show(const Result<std::string>& result) {
  return Show(result, [](const std::string& text) { return text; });
}

// One row of the table below. The trailing members have defaults, so a row that tests just the
// judging of a reply can stop after `outcome`.
struct OpCase {
  // Becomes part of the GoogleTest test name, so it must be unique in the table and made of
  // characters allowed there.
  const char* name;
  const char* replies;  // the stub's replies file
  // Gets the client by reference, so a row can change its state before making the call, as the
  // clean_cache row does with SetCoreName.
  std::function<std::string(Torvel&)> call;
  std::string outcome;
  // The call the stub saw; unchecked when empty.
  std::string method = "";
  // Compared in its raw, still escaped form, while `params` holds the decoded values. A row can
  // check either or both.
  std::string uri = "";
  // Null means unchecked. Braced pairs such as {{"url", "u"}} become a JSON object, so the
  // comparison covers the complete set of parameters: an extra one fails the row.
  Json params = nullptr;
};

// GoogleTest finds this by overload and prints the row's name; otherwise it would fall back to
// dumping the struct's bytes.
void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

// GoogleTest builds a new fixture for each row, so neither the tree nor the captured log carries
// anything over from the row before.
class OperationTest : public testing::TestWithParam<OpCase> {
 protected:
  test::InstallTree tree_;
  test::CaptureLog log_;
};

TEST_P(OperationTest, CallsAndJudges) {
  const OpCase& c = GetParam();
  // The user is left at its default here and is also missing from the client's settings below, so
  // the two agree through their defaults; the password is set on both sides.
  test::TorvelStubOptions options;
  options.root = tree_.root();
  options.password = kPassword;
  options.replies = c.replies;
  test::TorvelStub stub(options);
  ASSERT_TRUE(stub.started());
  Torvel torvel(tree_.node(), Torvel::Conf{{"torvel_passwd", kPassword}});
  EXPECT_EQ(c.call(torvel), c.outcome);
  std::vector<Json> calls = stub.Calls();
  // One operation must cost exactly one request, also when the reply is judged a failure. The
  // assertion stops the test here, because calls[0] below needs an entry.
  ASSERT_EQ(calls.size(), 1u);
  if (!c.method.empty()) {
    EXPECT_EQ(calls[0]["method"], c.method);
  }
  if (!c.uri.empty()) {
    EXPECT_EQ(calls[0]["uri"], c.uri);
  }
  if (!c.params.is_null()) {
    EXPECT_EQ(calls[0]["params"], c.params);
  }
  // Holds for the failing rows too: neither the transport's lines nor an operation's error lines
  // may show the password.
  EXPECT_EQ(log_.Out().find(kPassword), std::string::npos);
}

// Some operations return this text bare and others append the status: cache_info with status 403
// ends in "403", while dump_flow with status 500 adds nothing. Rows that append need std::string
// around it, since two character arrays can't be added.
const char kCredentialError[] = "error: torvel账号密码错误";
// Listing modules gives this one message both for a status of 500 in the reply and for HTTP code
// 404, so a caller can't tell the two apart.
const char kNoModules[] = "error: 不支持模块功能，请升级节点";

// Replies are keyed by operation name, or by endpoint for the disk format call. `code` is the HTTP
// code, `status` the one inside the XML result, `fields` fills the result and `body` replaces the
// whole text. With "{}" the stub gives its default reply, whose status is 200. Operations judge
// the two codes separately, which is why many come with a row for each: dump_flow with status 500
// gives the credential error, but with code 502 it gives "code[502] status[502 Bad Gateway]".
const OpCase kCases[] = {
    // cache_info: the whole record as JSON.
    {"CacheInfo",
     R"({"cache_info": {"fields": {"count": "3", "mem_size": "10", "disk_size": "20",
                                   "have_length": "1", "content_length": "2"}}})",
     [](Torvel& t) { return Show(t.CacheInfo("http://a/b")); },
     R"({"XMLName":{"Space":"","Local":"cache_info"},"Ret":{"Status":"200","Count":3,)"
     R"("Mem_size":10,"Disk_size":20,"Have_length":1,"Content_length":2}})",
     "POST", "/core.whm?whm_call=cache_info&", {{"url", "http://a/b"}}},
    {"CacheInfoStatus403", R"({"cache_info": {"status": "403"}})",
     [](Torvel& t) { return Show(t.CacheInfo("u")); }, std::string(kCredentialError) + "403"},
    {"CacheInfoCode500", R"({"cache_info": {"code": 500}})",
     [](Torvel& t) { return Show(t.CacheInfo("u")); }, "error: code!=200"},
    {"CacheInfoBadInteger", R"({"cache_info": {"fields": {"count": "many"}}})",
     [](Torvel& t) { return Show(t.CacheInfo("u")); },
     "error: xml: element <count>: \"many\" is not an integer"},
    {"CachePrefetch", "{}", [](Torvel& t) { return Show(t.CachePrefetch("http://a/c")); }, "ok",
     "POST", "/core.whm?whm_call=cache_prefetch&", {{"url", "http://a/c"}}},
    {"CachePrefetchStatus500", R"({"cache_prefetch": {"status": "500"}})",
     [](Torvel& t) { return Show(t.CachePrefetch("u")); }, kCredentialError},
    {"CachePrefetchNoResult", R"({"cache_prefetch": {"body": "<cache_prefetch/>"}})",
     [](Torvel& t) { return Show(t.CachePrefetch("u")); }, kCredentialError},
    // check_ssl: the result part only; domain only when given.
    {"CheckSsl",
     R"({"check_ssl": {"fields": {"ssl": "1", "not_before": "a", "not_after": "b",
                                  "subject": "CN=x"}}})",
     [](Torvel& t) { return Show(t.Check_Ssl("site1", "")); },
     R"({"Status":"200","Ssl":1,"Not_before":"a","Not_after":"b","Subject":"CN=x"})", "GET",
     "/core.whm?whm_call=check_ssl&vh=site1"},
    {"CheckSslWithDomain", "{}", [](Torvel& t) { return Show(t.Check_Ssl("site1", "d.com")); },
     R"({"Status":"200","Ssl":0,"Not_before":"","Not_after":"","Subject":""})", "GET", "",
     {{"vh", "site1"}, {"domain", "d.com"}}},
    {"CheckSslCode500", R"({"check_ssl": {"code": 500}})",
     [](Torvel& t) { return Show(t.Check_Ssl("s", "")); }, "error: code!=200"},
    // clean_all_cache
    {"ClearAllCache", "{}", [](Torvel& t) { return Show(t.ClearAllCache()); }, "ok", "GET",
     "/core.whm?whm_call=clean_all_cache&"},
    {"ClearAllCacheStatus500", R"({"clean_all_cache": {"status": "500"}})",
     [](Torvel& t) { return Show(t.ClearAllCache()); }, "error: code!=200"},
    {"ClearAllCacheCode503", R"({"clean_all_cache": {"code": 503}})",
     [](Torvel& t) { return Show(t.ClearAllCache()); }, "error: call torvel err ,code!=200"},
    // clean_cache by URL: the count whatever the status, always on core.whm.
    {"ClearUrlCacheCountDespiteStatus",
     R"({"clean_cache": {"status": "500", "fields": {"count": "18446744073709551615"}}})",
     [](Torvel& t) {
       // The expected address still starts with /core.whm, so the name set here must not carry
       // over into this call. The "&" inside the URL has to travel as %26, or the server would
       // take "v=2" for a parameter of its own; `params` shows it decoded again.
       t.SetCoreName("other.km");
       // The count is returned although the reply's status is 500. 18446744073709551615 is 2^64 -
       // 1, the largest uint64_t, so parsing through a signed or narrower type would break this
       // row.
       return Show(t.ClearUrlCache("http://a/x?k=1&v=2"),
                   [](uint64_t n) { return std::to_string(n); });
     },
     "18446744073709551615", "GET", "/core.whm?whm_call=clean_cache&url=http://a/x?k=1%26v=2",
     {{"url", "http://a/x?k=1&v=2"}}},
    {"VhostCacheClear", "{}",
     [](Torvel& t) { return Show(t.VhostCacheClear("http://a/y?k=1&v=2")); }, "ok", "POST",
     "/core.whm?whm_call=clean_cache&", {{"url", "http://a/y?k=1&v=2"}}},
    {"VhostCacheClearStatusIsTheError", R"({"clean_cache": {"status": "busy"}})",
     [](Torvel& t) { return Show(t.VhostCacheClear("u")); }, "error: busy"},
    // the disk cache format endpoint: no XML, a text mark.
    {"ClearCache", "{}", [](Torvel& t) { return Show(t.ClearCache("/data/cache")); }, "ok", "GET",
     "/format_disk_cache_dir.km?dir=/data/cache"},
    {"ClearCacheWithoutMark", R"({"format_disk_cache_dir.km": {"body": "<ok/>"}})",
     [](Torvel& t) { return Show(t.ClearCache("/d")); }, "error: format disk cache fail"},
    {"ClearCacheCode500", R"({"format_disk_cache_dir.km": {"code": 500}})",
     [](Torvel& t) { return Show(t.ClearCache("/d")); }, "error: code!=200"},
    // dump_flow / dump_load
    {"DumpFlow", R"({"dump_flow": {"fields": {"flow": "a.com\t1\t2"}}})",
     [](Torvel& t) { return Show(t.DumpFlow(4)); }, "a.com\t1\t2", "GET",
     "/core.whm?whm_call=dump_flow&extend=4"},
    {"DumpFlowStatus500", R"({"dump_flow": {"status": "500"}})",
     [](Torvel& t) { return Show(t.DumpFlow(4)); }, kCredentialError},
    {"DumpFlowCode502", R"({"dump_flow": {"code": 502}})",
     [](Torvel& t) { return Show(t.DumpFlow(4)); },
     "error: call torvel failed,code[502] status[502 Bad Gateway]"},
    {"DumpLoad", R"({"dump_load": {"fields": {"load": "0.52"}}})",
     [](Torvel& t) { return Show(t.DumpLoad()); }, "0.52", "GET", "/core.whm?whm_call=dump_load&"},
    {"DumpLoadNotXml", R"({"dump_load": {"malformed": true}})",
     [](Torvel& t) { return Show(t.DumpLoad()); }, ""},
    {"DumpLoadCode500", R"({"dump_load": {"code": 500}})",
     [](Torvel& t) { return Show(t.DumpLoad()); },
     "error: call torvel failed,code[500] status[500 Internal Server Error]"},
    // list_dso
    {"GetAllModule",
     R"({"list_dso": {"fields": {"dso": [{"name": "a", "version": "1", "filename": "a.so"},
                                         {"name": "b", "version": "2", "filename": "b.so"}]}}})",
     [](Torvel& t) {
       // The generic lambda spares the row from naming the list's type. The encoded array also
       // pins the order of the modules, which must stay that of the reply.
       return Show(t.GetAllModule(), [](const auto& list) { return json::Encode(list); });
     },
     R"([{"Name":"a","Version":"1","Filename":"a.so"},{"Name":"b","Version":"2","Filename":"b.so"}])"},
    {"GetAllModuleStatus500", R"({"list_dso": {"status": "500"}})",
     [](Torvel& t) { return Show(t.GetAllModule().status()); }, kNoModules},
    {"GetAllModuleCode404", R"({"list_dso": {"code": 404}})",
     [](Torvel& t) { return Show(t.GetAllModule().status()); }, kNoModules},
    // get_connection: vh only when given
    {"GetConnectAll", R"({"get_connection": {"fields": {"connection": "12"}}})",
     [](Torvel& t) { return Show(t.GetConnect("")); }, "12", "GET",
     "/core.whm?whm_call=get_connection&"},
    {"GetConnectSite", "{}", [](Torvel& t) { return Show(t.GetConnect("site1")); }, "0", "GET",
     "/core.whm?whm_call=get_connection&vh=site1"},
    {"GetConnectNoResult", R"({"get_connection": {"body": "<get_connection/>"}})",
     [](Torvel& t) { return Show(t.GetConnect("")); }, ""},
    // info_vh
    {"GetVhInfo", R"({"info_vh": {"fields": {"name": "site1", "host": "h1", "speed_limit": "9"}}})",
     [](Torvel& t) {
       // Fields absent from the reply come out as empty strings rather than being dropped.
       // Speed_limit stays the text "9", unlike Ssl in check_ssl, which is turned into a number.
       return Show(t.GetVhInfo("site1"), [](const VhInfoResult& r) { return json::Encode(r); });
     },
     R"({"Status":"200","Name":"site1","Bind":"","Host":"h1","Doc_root":"","Inherit":"",)"
     R"("User":"","Group":"","Log_file":"","Log_rotate_time":"","Browse":"","Access_file":"",)"
     R"("Connect":"","Speed_limit":"9"})",
     "GET", "/core.whm?whm_call=info_vh&name=site1"},
    {"GetVhInfoStatus500", R"({"info_vh": {"status": "500"}})",
     [](Torvel& t) { return Show(t.GetVhInfo("s").status()); }, kCredentialError},
    // list_chain, through the XML-to-JSON converter
    {"VhostConfigTwoChains",
     R"({"list_chain": {"body": "<list_chain whm_version=\"3.5\"><result status=\"200\"><table_info><table name=\"BEGIN\"><chain action=\"allow\"/><chain action=\"deny\"/></table></table_info></result></list_chain>"}})",
     [](Torvel& t) {
       // The shape of the value follows the number of chain elements, so callers must be ready for
       // an array, an object, a string or null. Two elements give an array, with XML attributes
       // marked by a leading "-". The request also carries detail=1, which the operation adds to
       // the three arguments passed here.
       return Show(t.GetVhostConfigInfo("site1", "BEGIN", "1"),
                   [](const json::Value& v) { return v.dump(); });
     },
     R"([{"-action":"allow"},{"-action":"deny"}])", "GET", "",
     {{"vh", "site1"}, {"table_name", "BEGIN"}, {"access", "1"}, {"detail", "1"}}},
    {"VhostConfigOneChain",
     R"({"list_chain": {"fields": {"table_info": {"table": {"-name": "B", "chain": {"-action": "allow", "-id": "7"}}}}}})",
     [](Torvel& t) {
       // A single chain comes back as a bare object and not as an array of one.
       return Show(t.GetVhostConfigInfo("s", "B", "0"), [](const json::Value& v) { return v.dump(); });
     },
     R"({"-action":"allow","-id":"7"})"},
    {"VhostConfigTextChain",
     R"({"list_chain": {"fields": {"table_info": {"table": {"chain": " only text "}}}}})",
     [](Torvel& t) {
       // An element with text and no attributes collapses to a string, and the blanks around it
       // are trimmed: " only text " becomes "only text". The quotes in the expected outcome come
       // from dump().
       return Show(t.GetVhostConfigInfo("s", "B", "0"), [](const json::Value& v) { return v.dump(); });
     },
     R"("only text")"},
    {"VhostConfigNoChain", "{}",
     [](Torvel& t) {
       // Without a chain the call still succeeds and yields JSON null, so success alone doesn't
       // promise an object or array.
       return Show(t.GetVhostConfigInfo("s", "B", "0"), [](const json::Value& v) { return v.dump(); });
     },
     "null"},
    {"VhostConfigStatus500", R"({"list_chain": {"status": "500"}})",
     [](Torvel& t) { return Show(t.GetVhostConfigInfo("s", "B", "0").status()); },
     "error: the torvel return status[500]"},
    {"VhostConfigTwoTables",
     R"({"list_chain": {"fields": {"table_info": {"table": [{"-name": "A"}, {"-name": "B"}]}}}})",
     [](Torvel& t) { return Show(t.GetVhostConfigInfo("s", "B", "0").status()); },
     "error: field \"list_chain\": field \"result\": field \"table_info\": field \"table\": "
     "cannot decode array into object"},
    // log_drill
    {"LogDrillStatus500", R"({"log_drill": {"status": "500"}})",
     [](Torvel& t) { return Show(t.LogDrill()); }, "error: torvel error"},
    {"LogDrillWrongRoot", R"({"log_drill": {"root": "drill"}})",
     [](Torvel& t) { return Show(t.LogDrill()); },
     "error: expected element type <log_drill> but have <drill>"},
    // change_admin_password: POST, the admin address first
    {"Passwd", "{}", [](Torvel& t) { return Show(t.Passwd("op2", "new-pw", "10.0.0.1|10.0.0.2")); },
     "ok", "POST", "/core.whm?whm_call=change_admin_password&",
     {{"admin_user", "op2"}, {"admin_passwd", "******"},
      {"admin_ips", "~127.0.0.1|10.0.0.1|10.0.0.2"}}},
    {"PasswdStatus500", R"({"change_admin_password": {"status": "500"}})",
     [](Torvel& t) { return Show(t.Passwd("u", "p", "")); }, "error: torvel returns error,code=500"},
    // query_domain: the result part, Vh null when none
    {"Querydomain", R"({"query_domain": {"fields": {"vh": ["s1", "s2"]}}})",
     [](Torvel& t) { return Show(t.Querydomain("a.com")); }, R"({"Status":"200","Vh":["s1","s2"]})",
     "GET", "/core.whm?whm_call=query_domain&domain=a.com"},
    {"QuerydomainNone", "{}", [](Torvel& t) { return Show(t.Querydomain("a.com")); },
     R"({"Status":"200","Vh":null})"},
    {"QuerydomainCode500", R"({"query_domain": {"code": 500}})",
     [](Torvel& t) { return Show(t.Querydomain("a.com")); }, "error: code!=200"},
    // report_ip: POST
    {"Reportip", "{}", [](Torvel& t) { return Show(t.Reportip("21.2.3.4")); }, "ok", "POST",
     "/core.whm?whm_call=report_ip&", {{"ips", "21.2.3.4"}}},
    {"ReportipStatus403", R"({"report_ip": {"status": "403"}})",
     [](Torvel& t) { return Show(t.Reportip("x")); }, "error: torvel return status[403]"},
    // server_info: the name gets one "$"
    {"ServerInfo", R"({"server_info": {"fields": {"node": "n1"}}})",
     [](Torvel& t) { return Show(t.ServerInfo("12_3")); }, "n1", "GET",
     "/core.whm?whm_call=server_info&name=$12_3"},
    {"ServerInfoDollarKept", "{}", [](Torvel& t) { return Show(t.ServerInfo("$abc")); },
     "stub-node", "GET", "/core.whm?whm_call=server_info&name=$abc"},
    {"ServerInfoNoName", "{}", [](Torvel& t) { return Show(t.ServerInfo("")); }, "stub-node",
     "GET", "/core.whm?whm_call=server_info&"},
    {"ServerInfoStatus502", R"({"server_info": {"status": "502"}})",
     [](Torvel& t) { return Show(t.ServerInfo("x")); }, "error: 节点torvel不支持该接口"},
    {"ServerInfoStatus403", R"({"server_info": {"status": "403"}})",
     [](Torvel& t) { return Show(t.ServerInfo("x")); }, std::string(kCredentialError) + "403"},
};

// The row's name replaces GoogleTest's default index, so a failure or a filter names the operation
// and inserting a row doesn't rename the others.
INSTANTIATE_TEST_SUITE_P(AdminOperations, OperationTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<OpCase>& info) { return info.param.name; });

class OperationDetailTest : public testing::Test {
 protected:
  test::TorvelStub Stub(const std::string& replies) {
    test::TorvelStubOptions options;
    options.root = tree_.root();
    options.password = kPassword;
    options.replies = replies;
    return test::TorvelStub(options);
  }

  test::InstallTree tree_;
  test::CaptureLog log_;
};

TEST_F(OperationDetailTest, GetInfoAddsLocalTimeAndAgentVersion) {
  // The fields are given by position, ending in user, password and replies. The password must
  // equal the one in the client's settings below.
  test::TorvelStubOptions options{tree_.root(), true, false, "admin", kPassword, "{}"};
  test::TorvelStub stub(options);
  ASSERT_TRUE(stub.started());
  Torvel torvel(tree_.node(), Torvel::Conf{{"torvel_passwd", kPassword}});
  Result<Info> info = torvel.GetInfo();
  ASSERT_TRUE(info.ok()) << info.status().message();
  EXPECT_EQ(info->XMLName.Local, "info");
  EXPECT_EQ(info->Whm_version, "1.0");
  EXPECT_EQ(info->Ret.Version, "3.6.1");
  EXPECT_EQ(info->Ret.Cdn_version, "4.6.4");
  // The time differs from run to run, so its form is checked instead: whole seconds, then "Z" or
  // an offset such as +08:00. regex_match covers the full string, so a fraction of a second would
  // fail.
  EXPECT_TRUE(std::regex_match(info->Ret.Local_time,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << info->Ret.Local_time;

  // A reply without a result part gives an empty one, still stamped.
  stub.SetReplies(R"({"info": {"body": "<info whm_version=\"2\"/>"}})");
  // The same client asks again after the stub's replies were switched. Status and Version come
  // from the reply and are now empty, while Cdn_version keeps its value because it doesn't depend
  // on the result part.
  info = torvel.GetInfo();
  ASSERT_TRUE(info.ok()) << info.status().message();
  EXPECT_EQ(info->Ret.Status, "");
  EXPECT_EQ(info->Ret.Version, "");
  EXPECT_EQ(info->Ret.Cdn_version, "4.6.4");
}

TEST_F(OperationDetailTest, NonOkCodeNamesConfiguredUserAndPortOnly) {
  test::TorvelStubOptions options{tree_.root(), true, false, "admin", "test-admin-password",
                                  R"({"cache_prefetch": {"code": 500}, "dump_load": {"code": 500}})"};
  test::TorvelStub stub(options);
  ASSERT_TRUE(stub.started());
  // The empty user and password fall back to the defaults, which are the pair the stub was given.
  // The log line below nevertheless shows the settings as configured: an empty user and port 8080.
  // Its code[500] is the scripted one, so the stub did accept the call.
  Torvel torvel(tree_.node(), Torvel::Conf{{"torvel_user", ""}, {"torvel_passwd", ""}, {"torvel_port", "8080"}});
  EXPECT_EQ(Show(torvel.CachePrefetch("u")), "error: code!=200");
  EXPECT_NE(log_.Out().find("call torvel [cache_prefetch] code[500] user[] port[8080]\n"),
            std::string::npos)
      << log_.Out();
  // Marks where the first call's output ends. DumpLoad gets the same HTTP code but must not print
  // the "call torvel [" line, and searching from the start would find the one from CachePrefetch.
  std::string before = log_.Out();
  EXPECT_FALSE(torvel.DumpLoad().ok());
  EXPECT_EQ(log_.Out().find("call torvel [", before.size()), std::string::npos);
  EXPECT_EQ(log_.Out().find("test-admin-password"), std::string::npos);
}

TEST_F(OperationDetailTest, LogDrillMakesTheServerWriteItsLog) {
  test::TorvelStubOptions options{tree_.root(), true, false, "admin", kPassword, "{}"};
  test::TorvelStub stub(options);
  ASSERT_TRUE(stub.started());
  Torvel torvel(tree_.node(), Torvel::Conf{{"torvel_passwd", kPassword}});
  EXPECT_EQ(Show(torvel.LogDrill()), "ok");
  // The file lies in the stub's root, so its presence shows that the request had its effect on the
  // server side and wasn't merely answered.
  EXPECT_TRUE(test::FileExists(tree_.root() + "/var/drill.log"));

  stub.SetReplies(R"({"log_drill": {"malformed": true}})");
  // A reply that can't be parsed is both returned and logged. The expected line is built from the
  // returned message, so the test doesn't depend on the parser's wording.
  Status status = torvel.LogDrill();
  ASSERT_FALSE(status.ok());
  EXPECT_NE(log_.Out().find("get log_drll info,err[" + status.message() + "]\n"), std::string::npos);
}

TEST_F(OperationDetailTest, UnreachableServerQueriesGiveEmptyText) {
  // No stub runs in this test. Holding the lock keeps another test's stub off the admin port, so
  // the TCP try finds no server either.
  test::AdminPortLock port;
  ASSERT_TRUE(port.held());
  Torvel torvel(tree_.node());
  // Show would print "error: " for a failure, so "" means these two queries report an unreachable
  // server as success with empty text. GetConnect, by contrast, returns a status with a message.
  EXPECT_EQ(Show(torvel.Check_Ssl("site1", "d.com")), "");
  EXPECT_EQ(Show(torvel.Querydomain("d.com")), "");
  EXPECT_TRUE(torvel.GetConnect("site1").status().message().size() > 0);
}

}  // namespace
}  // namespace qv
