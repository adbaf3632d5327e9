// The query and cache services through the real channel, with the web
// server's admin side played by the stub.

#include "rpc/query_services.h"

#include <fmt/printf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "agent/tables.h"
#include "core/config.h"
#include "rpc_pair.h"
#include "store/db.h"
#include "store/schema.h"
#include "store/settings.h"
#include "store/site_items.h"
#include "test_support.h"
#include "torvel_stub.h"

namespace qv::test {
namespace {

using Json = nlohmann::json;

constexpr char kDefaultPassword[] = "test-admin-password";  // InstallTree's configuration

// The admin login for both sides: Start stores it in the node's settings and tells the stub to
// accept it. The values given here are the ones "querytorvel" counts as defaults.
struct Credentials {
  std::string user = "admin";
  std::string passwd = kDefaultPassword;
  std::string port = "3311";
};

// The body of op 29002 as the master reads it.
std::string Body(int status, const std::string& msg, const std::string& result = R"("")") {
  // msg goes through a JSON encoder, which adds the quotes and escapes. result is pasted as it
  // stands, so callers pass finished JSON such as null, 7 or a quoted text; left out, it is an
  // empty text and not null.
  return R"({"status":)" + std::to_string(status) + R"(,"msg":)" + Json(msg).dump() +
         R"(,"result":)" + result + R"(,"data":0})";
}

// An installation whose settings hold `Credentials`, a stub that accepts
// them, and the services registered on one connection.
class QueryServicesTest : public testing::Test {
 protected:
  // May run more than once in a test: it writes the credentials back, loads them into memory and
  // starts a new stub and channel. EditTorvel relies on this for each of its cases.
  void Start(const Credentials& creds = {}, const std::string& replies = "{}") {
    Result<std::unique_ptr<Db>> db = Db::OpenFile(tree_.node().paths.Db());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(Process(**db, tree_.node().paths).ok());
    // Naming std::pair once gives the list its element type, and the other two braces follow it.
    for (auto [name, value] : {std::pair{"torvel_user", creds.user},
                               {"torvel_passwd", creds.passwd},
                               {"torvel_port", creds.port}}) {
      ASSERT_TRUE(ChangeSetting(**db, tree_.node().settings, name, value).ok());
    }
    (*db)->Close();
    // Loads the settings from the database again, so memory and file agree before the first call.
    ASSERT_TRUE(LoadSetting(tree_.node()).ok());
    // An empty setting makes the client use the defaults.
    TorvelStubOptions options{
        tree_.root(),
        true,
        false,
        creds.user.empty() ? "admin" : creds.user,
        creds.passwd.empty() ? tree_.node().config.DefaultAdminPassword() : creds.passwd,
        replies};
    stub_ = std::make_unique<TorvelStub>(options);
    ASSERT_TRUE(stub_->started());
    StartChannel();
  }

  // Kept apart from Start so that WebServerDown can have the services without a stub.
  void StartChannel() {
    pair_ = std::make_unique<RpcPair>();
    RpcEnv env;
    env.node = &tree_.node();
    ASSERT_TRUE(RegisterRpcServices(*pair_->engine, env).ok());
  }

  // Calls `call` and returns the reply's body; the exchange must be closed
  // right after the reply.
  std::string Exchange(const std::string& call, const std::string& args = "{}") {
    // The first call uses 101. The reply and the close must both carry the number of this call, so
    // a package left over from another exchange fails the checks below.
    int64_t seq = ++seq_;
    pair_->Call(seq, call, json::Value::parse(args));
    EXPECT_TRUE(pair_->Pump());
    Result<wire::Package> reply = pair_->Read();
    // The empty text returned here lets the caller go on to its own comparison, where reading a
    // missing reply would not work.
    if (!reply.ok()) {
      ADD_FAILURE() << call << ": no reply: " << reply.status().message();
      return "";
    }
    EXPECT_EQ(reply->Op, kOpRpcResult);
    EXPECT_EQ(reply->Seq, seq);
    // Nothing is skipped here: another package between the reply and the close fails the test.
    Result<wire::Package> close = pair_->Read();
    EXPECT_TRUE(close.ok()) << call << ": no close";
    if (close.ok()) {
      EXPECT_EQ(close->Op, kOpRpcClose);
      EXPECT_EQ(close->Seq, seq);
      EXPECT_EQ(close->Body, "");
    }
    return reply->Body;
  }

  std::vector<Json> Calls() const { return stub_ ? stub_->Calls() : std::vector<Json>{}; }

  // Reads the settings in memory, not the database. EditTorvel loads them again and compares a
  // second time to cover the stored values.
  std::map<std::string, std::string> StoredCredentials() {
    std::map<std::string, std::string> stored;
    for (const char* name : {"torvel_user", "torvel_passwd", "torvel_port"}) {
      stored[name] = tree_.node().settings.Str(name);
    }
    return stored;
  }

  // Declared first and so destroyed last, after the stub and the channel that work with its
  // directory and node.
  InstallTree tree_;
  CaptureLog log_;
  std::unique_ptr<TorvelStub> stub_;
  std::unique_ptr<RpcPair> pair_;
  int64_t seq_ = 100;
};

// --- the services that wrap one admin operation ---------------------------

struct Case {
  // Becomes part of the test's name, so it must be unique in the table and hold nothing but
  // letters, digits and underscores.
  const char* name;
  const char* call;
  const char* args;
  const char* replies;  // the stub's replies
  // The whole body, compared character by character, so the order of the members and the spacing
  // inside the texts count too.
  std::string body;
  // Members of the stub's record of the one call made; null: no call made.
  Json seen = nullptr;
  // Login for this case. Empty texts are stored as they are, while the stub is told to expect the
  // defaults in their place.
  Credentials creds = {};
};

// gtest finds this overload and prints the case's name in its messages, where it would otherwise
// dump the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Joins the fixture with the table: each entry of kCases runs as a test of its own, with a fresh
// tree, stub and channel.
class WrapperTest : public QueryServicesTest, public testing::WithParamInterface<Case> {};

// The local time of "info" changes from call to call.
std::string WithoutLocalTime(const std::string& body) {
  // The record is JSON text inside a JSON string, so its quotes arrive with a backslash in front,
  // and the pattern looks for them in that form. With the time replaced by <now>, the expected
  // text can be a constant.
  static const std::regex time(R"re(Local_time\\":\\"[^\\]+\\")re");
  return std::regex_replace(body, time, R"(Local_time\":\"<now>\")");
}

// An entry without seen must be answered without a call to the web server. Any other entry must
// cause exactly one call with a valid login, of which only the members listed in seen are
// compared.
TEST_P(WrapperTest, RepliesAndCloses) {
  const Case& c = GetParam();
  Start(c.creds, c.replies);
  EXPECT_EQ(WithoutLocalTime(Exchange(c.call, c.args)), c.body);
  std::vector<Json> calls = Calls();
  if (c.seen.is_null()) {
    // The message after << is evaluated only when the check fails, that is when there is a first
    // call to show, so an empty list is not indexed.
    EXPECT_TRUE(calls.empty()) << calls[0].dump();
    return;
  }
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0]["authorized"].get<bool>());
  // A member the record lacks reads as null here and fails the comparison.
  for (const auto& [key, value] : c.seen.items()) EXPECT_EQ(calls[0][key], value) << key;
}

// The case's reply sets just server, version and vh. vh goes out as the text "2" and comes back as
// a number, and fields that were not sent show as empty texts or 0. Local_time holds the mark that
// WithoutLocalTime puts in.
const char kInfoJson[] =
    R"({"XMLName":{"Space":"","Local":"info"},"Whm_version":"1.0","Ret":{"Status":"200",)"
    R"("Server":"s","Version":"3.6.1","Type":"","Os":"","Load":"","Connect":"","Torvel_home":"",)"
    R"("Update_code":"","Connection":"","Vh":2,"Total_run":0,"Request":0,"Accept":0,)"
    R"("Cache_count":0,"Cache_mem":0,"Cache_disk":0,"Disk_total":0,"Disk_free":0,)"
    R"("Local_time":"<now>","Cdn_version":"4.6.4"}})";
// Records in "result" keep their declared order.
const char kVhInfoJson[] =
    R"({"Status":"200","Name":"site1","Bind":"","Host":"h1","Doc_root":"","Inherit":"",)"
    R"("User":"","Group":"","Log_file":"","Log_rotate_time":"","Browse":"","Access_file":"",)"
    R"("Connect":"","Speed_limit":""})";
// Each flag is 1 when the stored value equals the default and 0 when it does not; an empty stored
// value gives 0 as well. A call without "show" gets flags too.
const char kFlags[] = R"({"User":"%s","Passwd":"%s","Port":"%s"})";

std::string Flags(const char* user, const char* passwd, const char* port) {
  return fmt::sprintf(kFlags, user, passwd, port);
}

const Case kCases[] = {
    {"GetInfo",
     "get_info",
     "{}",
     R"({"info": {"fields": {"server": "s", "version": "3.6.1", "vh": "2"}}})",
     Body(200, kInfoJson, "null"),
     {{"whm_call", "info"}, {"method", "GET"}}},
    {"GetInfoCode500",
     "get_info",
     "{}",
     R"({"info": {"code": 500}})",
     Body(10, "get info error,err[code!=200]"),
     {{"whm_call", "info"}}},

    {"GetConnectionVhostNotText", "get_connection", R"({"vhost": 5})", "{}",
     Body(10, "vhost in null")},
    {"GetConnection",
     "get_connection",
     R"({"vhost": "site1"})",
     R"({"get_connection": {"fields": {"connection": "42"}}})",
     Body(200, "", R"("42")"),
     {{"whm_call", "get_connection"}, {"params", {{"vh", "site1"}}}}},
    {"GetConnectionCode500",
     "get_connection",
     R"({"vhost": "site1"})",
     R"({"get_connection": {"code": 500}})",
     Body(10, "call torvel error,err[code!=200]"),
     {{"whm_call", "get_connection"}}},

    {"CacheInfo",
     "cache_info",
     R"({"url": "http://a/b"})",
     R"({"cache_info": {"fields": {"count": "3", "mem_size": "10", "disk_size": "20",
                                   "have_length": "1", "content_length": "2"}}})",
     Body(200, R"({"XMLName":{"Space":"","Local":"cache_info"},"Ret":{"Status":"200","Count":3,)"
               R"("Mem_size":10,"Disk_size":20,"Have_length":1,"Content_length":2}})"),
     {{"whm_call", "cache_info"}, {"method", "POST"}, {"params", {{"url", "http://a/b"}}}}},
    {"CacheInfoStatus403",
     "cache_info",
     R"({"url": "u"})",
     R"({"cache_info": {"status": "403"}})",
     Body(10, "call cache_info error,err[torvel账号密码错误403]"),
     {{"whm_call", "cache_info"}}},

    {"CachePrefetch",
     "cache_prefetch",
     R"({"url": "http://a/c"})",
     "{}",
     Body(200, "success"),
     {{"whm_call", "cache_prefetch"}, {"method", "POST"}, {"params", {{"url", "http://a/c"}}}}},
    {"CachePrefetchStatus500",
     "cache_prefetch",
     R"({"url": "u"})",
     R"({"cache_prefetch": {"status": "500"}})",
     Body(10, "call cache_prefetch error,err[torvel账号密码错误]"),
     {{"whm_call", "cache_prefetch"}}},

    {"ClearCache",
     "clearcache",
     R"({"disk_cache_dir": "/data/cache"})",
     "{}",
     Body(200, "success"),
     {{"uri", "/format_disk_cache_dir.km?dir=/data/cache"}}},
    {"ClearCacheNotDone",
     "clearcache",
     R"({"disk_cache_dir": "/d"})",
     R"({"format_disk_cache_dir.km": {"status": "500"}})",
     Body(10, "call clearcache error,err[format disk cache fail]"),
     {{"path", "/format_disk_cache_dir.km"}}},

    {"ClearUrlCache",
     "clear_url_cache",
     R"({"url": "http://a/x"})",
     R"({"clean_cache": {"fields": {"count": "7"}}})",
     Body(200, "success", "7"),
     {{"whm_call", "clean_cache"}, {"method", "GET"}, {"params", {{"url", "http://a/x"}}}}},
    {"ClearUrlCacheCode500",
     "clear_url_cache",
     R"({"url": "u"})",
     R"({"clean_cache": {"code": 500}})",
     Body(10, "call clear target cache error,err[code!=200]"),
     {{"whm_call", "clean_cache"}}},

    {"ClearAllCache",
     "clearallcache",
     "{}",
     "{}",
     Body(200, "success"),
     {{"whm_call", "clean_all_cache"}}},
    {"ClearAllCacheStatus500",
     "clearallcache",
     "{}",
     R"({"clean_all_cache": {"status": "500"}})",
     Body(10, "call cache_info error,err[code!=200]"),
     {{"whm_call", "clean_all_cache"}}},

    {"VhostCleanCacheWithoutUrl", "vhostcleancache", "{}", "{}", Body(300, "url不能为空")},
    {"VhostCleanCache",
     "vhostcleancache",
     R"({"url": "http://a/y"})",
     "{}",
     Body(200, "success"),
     {{"whm_call", "clean_cache"}, {"method", "POST"}, {"params", {{"url", "http://a/y"}}}}},
    {"VhostCleanCacheStatusBusy",
     "vhostcleancache",
     R"({"url": "u"})",
     R"({"clean_cache": {"status": "busy"}})",
     Body(10, "call clean cache error,err[busy]"),
     {{"whm_call", "clean_cache"}}},

    {"DumpLoad",
     "dump_load",
     "{}",
     R"({"dump_load": {"fields": {"load": "0.52"}}})",
     Body(200, "0.52"),
     {{"whm_call", "dump_load"}}},
    {"DumpLoadCode500",
     "dump_load",
     "{}",
     R"({"dump_load": {"code": 500}})",
     Body(10,
          "call cache_info error,err[call torvel failed,code[500] status[500 Internal Server "
          "Error]]"),
     {{"whm_call", "dump_load"}}},

    {"CheckSslWithoutVhost", "check_ssl", R"({"domain": "a.com"})", "{}",
     Body(10, "vhost in null")},
    {"CheckSsl",
     "check_ssl",
     R"({"vhost": "site1", "domain": "a.com"})",
     R"({"check_ssl": {"fields": {"ssl": "1", "subject": "CN=a.com"}}})",
     Body(200, R"({"Status":"200","Ssl":1,"Not_before":"","Not_after":"","Subject":"CN=a.com"})"),
     {{"whm_call", "check_ssl"}, {"params", {{"vh", "site1"}, {"domain", "a.com"}}}}},
    {"CheckSslCode500",
     "check_ssl",
     R"({"vhost": "site1"})",
     R"({"check_ssl": {"code": 500}})",
     Body(10, "call torvel error,err[code!=200]"),
     {{"whm_call", "check_ssl"}}},

    {"QueryDomainWithoutDomain", "querydomain", "{}", "{}", Body(10, "domain is null")},
    {"QueryDomain",
     "querydomain",
     R"({"domain": "a.com"})",
     R"({"query_domain": {"fields": {"vh": ["s1", "s2"]}}})",
     Body(200, R"({"Status":"200","Vh":["s1","s2"]})"),
     {{"whm_call", "query_domain"}, {"params", {{"domain", "a.com"}}}}},

    {"QueryServer",
     "queryserver",
     R"({"nid": 12, "indexd": 3.0})",
     "{}",
     Body(200, "success", R"("stub-node")"),
     {{"whm_call", "server_info"}, {"params", {{"name", "$12_3"}}}}},
    {"QueryServerIndexdZero", "queryserver", R"({"nid": 12, "indexd": 0})", "{}",
     Body(10, "param indexd error")},
    {"QueryServerIndexdAsText", "queryserver", R"({"nid": 12, "indexd": "3"})", "{}",
     Body(10, "param indexd error")},
    {"QueryServerStatus502",
     "queryserver",
     R"({"nid": 1, "indexd": 1})",
     R"({"server_info": {"status": "502"}})",
     Body(10, "节点torvel不支持该接口"),
     {{"whm_call", "server_info"}}},

    {"GetVhostInfoWithoutVhost", "get_vhost_info", "{}", "{}", Body(10, "param vhost  error")},
    {"GetVhostInfo",
     "get_vhost_info",
     R"({"vhost": "site1"})",
     R"({"info_vh": {"fields": {"name": "site1", "host": "h1"}}})",
     Body(200, "", kVhInfoJson),
     {{"whm_call", "info_vh"}, {"params", {{"name", "site1"}}}}},
    {"GetVhostInfoStatus500",
     "get_vhost_info",
     R"({"vhost": "site1"})",
     R"({"info_vh": {"status": "500"}})",
     Body(10, "get vhost[site1] info error,err[torvel账号密码错误]"),
     {{"whm_call", "info_vh"}}},

    {"GetVhostConfigInfoWithoutVhost", "get_vhost_config_info", R"({"table": "BEGIN"})", "{}",
     Body(10, "param vhost  error")},
    {"GetVhostConfigInfo",
     "get_vhost_config_info",
     R"({"vhost": "site1", "table": "BEGIN", "access": "request"})",
     R"({"list_chain": {"fields": {"table_info": {"table": {"-name": "BEGIN",
                                                            "chain": {"-action": "continue"}}}}}})",
     Body(200, "", R"({"-action":"continue"})"),
     {{"whm_call", "list_chain"},
      {"params",
       {{"vh", "site1"}, {"table_name", "BEGIN"}, {"access", "request"}, {"detail", "1"}}}}},
    {"GetVhostConfigInfoNoChain",
     "get_vhost_config_info",
     R"({"vhost": "site1"})",
     "{}",
     Body(200, "", "null"),
     {{"whm_call", "list_chain"}}},
    {"GetVhostConfigInfoStatus500",
     "get_vhost_config_info",
     R"({"vhost": "site1"})",
     R"({"list_chain": {"status": "500"}})",
     Body(10, "get vhost[site1] info error,err[the torvel return status[500]]"),
     {{"whm_call", "list_chain"}}},

    {"QueryAllModule",
     "query_all_module",
     "{}",
     R"({"list_dso": {"fields": {"dso": [{"name": "a", "version": "1", "filename": "a.so"},
                                         {"name": "b", "version": "2", "filename": "b.so"}]}}})",
     Body(
         200, "success",
         R"([{"filename":"a.so","name":"a","version":"1"},{"filename":"b.so","name":"b","version":"2"}])"),
     {{"whm_call", "list_dso"}}},
    {"QueryAllModuleCode500",
     "query_all_module",
     "{}",
     R"({"list_dso": {"code": 500}})",
     Body(10, "不支持模块功能，请升级节点", "null"),
     {{"whm_call", "list_dso"}}},

    // querytorvel: flags for "show" below 1, the stored values otherwise.
    {"QueryTorvelDefaults",
     "querytorvel",
     R"({"show": 0})",
     "{}",
     Body(200, "success", Flags("1", "1", "1")),
     {{"whm_call", "info"}}},
    {"QueryTorvelShow",
     "querytorvel",
     R"({"show": 1.0})",
     "{}",
     Body(200, "success", R"({"User":"admin","Passwd":"test-admin-password","Port":"3311"})"),
     {{"whm_call", "info"}}},
    {"QueryTorvelChanged",
     "querytorvel",
     "{}",
     "{}",
     Body(200, "success", Flags("0", "0", "0")),
     {{"whm_call", "info"}},
     {"root", "other-pw", "8080"}},
    {"QueryTorvelEmptySettings",
     "querytorvel",
     "{}",
     "{}",
     Body(200, "success", Flags("0", "0", "0")),
     {{"whm_call", "info"}},
     {"", "", ""}},
    {"QueryTorvelNoVersion",
     "querytorvel",
     "{}",
     R"({"info": {"fields": {"server": "s"}}})",
     Body(10, "connect to torvel  failed"),
     {{"whm_call", "info"}}},
    {"QueryTorvelNoResult",
     "querytorvel",
     "{}",
     R"({"info": {"body": "<info whm_version=\"1\"/>"}})",
     Body(10, "connect to torvel  failed"),
     {{"whm_call", "info"}}},
};

// The lambda names each test after its case; without it gtest would number them by position, and
// the names would shift when an entry is added.
INSTANTIATE_TEST_SUITE_P(Services, WrapperTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a configured default password an empty setting is no default either.
TEST_F(QueryServicesTest, QueryTorvelEmptyPasswordWithoutDefault) {
  // Comes before Start, which asks this configuration for the stub's password when the stored one
  // is empty.
  tree_.node().config.default_admin_password.reset();
  Start({"admin", "", "3311"});
  // The user and the port equal their defaults and give 1. The empty password gives 0, as there is
  // no default for it to match.
  EXPECT_EQ(Exchange("querytorvel"), Body(200, "success", Flags("1", "0", "1")));
}

// --- the web server down ----------------------------------------------------

TEST_F(QueryServicesTest, WebServerDown) {
  AdminPortLock port;  // nobody else's stub answers on 3311 meanwhile
  ASSERT_TRUE(port.held());
  // Prepares the database as Start does but runs no stub. Only the user is set, so the password
  // reads back as an empty text in the last check.
  Result<std::unique_ptr<Db>> db = Db::OpenFile(tree_.node().paths.Db());
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(Process(**db, tree_.node().paths).ok());
  ASSERT_TRUE(ChangeSetting(**db, tree_.node().settings, "torvel_user", "admin").ok());
  (*db)->Close();
  ASSERT_TRUE(LoadSetting(tree_.node()).ok());
  StartChannel();
  // The certificate and domain checks report an unreachable server as an
  // empty answer; the credential services refuse.
  EXPECT_EQ(Exchange("check_ssl", R"({"vhost": "site1"})"), Body(200, ""));
  EXPECT_EQ(Exchange("querydomain", R"({"domain": "a.com"})"), Body(200, ""));
  EXPECT_EQ(Exchange("querytorvel", R"({"show": 1})"), Body(10, "connect to torvel  failed"));
  EXPECT_EQ(Exchange("edit_torvel", R"({"torvel_user": "x", "torvel_passwd": "y"})"),
            Body(10, "connect to torvel  failed"));
  // The refused edit must have changed nothing, neither the user nor the unset password.
  EXPECT_EQ(tree_.node().settings.Str("torvel_user"), "admin");
  EXPECT_EQ(tree_.node().settings.Str("torvel_passwd"), "");
}

// --- edit_torvel -------------------------------------------------------------

TEST_F(QueryServicesTest, EditTorvel) {
  using Stored = std::map<std::string, std::string>;
  // What each case starts with and what every failing case must end with. Start writes these
  // values back each time, since the first case replaces them.
  const Stored old{
      {"torvel_user", "admin"}, {"torvel_passwd", kDefaultPassword}, {"torvel_port", "3311"}};
  // An edit takes three steps in a fixed order: "info" with the old login, the password change on
  // the web server, then the store in the database. The ops show how far a case got, and a failure
  // at any step must leave the old credentials in memory.
  struct EditCase {
    const char* name;
    const char* replies;
    bool drop_setting_table;
    std::string body;
    std::vector<std::string> ops;  // whm_call of each call made
    Stored after;
  } cases[] = {
      {"Changed",
       "{}",
       false,
       Body(200, "success"),
       {"info", "change_admin_password"},
       {{"torvel_user", "op2"}, {"torvel_passwd", "n3w-pw"}, {"torvel_port", "8080"}}},
      {"InfoFails",
       R"({"info": {"code": 500}})",
       false,
       Body(10, "connect to torvel  failed"),
       {"info"},
       old},
      {"PasswordRefused",
       R"({"change_admin_password": {"status": "500"}})",
       false,
       Body(10, "change  torvel passwd failed"),
       {"info", "change_admin_password"},
       old},
      // The web server took the new password but the agent could not keep it.
      // Last: the table stays dropped.
      {"NotStored",
       "{}",
       true,
       Body(10, "no such table: setting"),
       {"info", "change_admin_password"},
       old},
  };
  // The request is the same for all cases, so the stub's replies and the dropped table alone
  // decide the outcome.
  const char* args =
      R"({"torvel_user": "op2", "torvel_passwd": "n3w-pw", "torvel_port": "8080", "admin_ips": ""})";
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    Start({}, c.replies);  // the old credentials again, and a fresh stub
    // Dropped after Start has loaded the settings, so the login in memory still works and the
    // first two steps succeed; only the store is left to fail.
    if (c.drop_setting_table) {
      Result<std::unique_ptr<Db>> db = Db::OpenFile(tree_.node().paths.Db());
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE((*db)->Run("drop table setting").ok());
    }
    size_t from = Calls().size();  // the stubs of one tree share their record
    EXPECT_EQ(Exchange("edit_torvel", args), c.body);
    std::vector<Json> calls = Calls();
    std::vector<std::string> ops;
    // Starts at the first call of this case, leaving out what earlier cases put into the shared
    // record.
    for (size_t i = from; i < calls.size(); ++i) ops.push_back(calls[i]["whm_call"]);
    EXPECT_EQ(ops, c.ops);
    EXPECT_EQ(StoredCredentials(), c.after);
    // The last case has no table to load from, so there the check in memory stands alone.
    if (!c.drop_setting_table) {
      ASSERT_TRUE(LoadSetting(tree_.node()).ok());  // what memory shows is what the database holds
      EXPECT_EQ(StoredCredentials(), c.after);
    }
    // Both go before the next Start. Assigning a new stub to stub_ would build it while the old
    // one still runs, and the two would meet on the same admin port.
    stub_.reset();
    pair_.reset();
  }
  // Covers the log of all the cases above: the new password must not appear in it, whether the
  // edit worked or failed.
  EXPECT_EQ(log_.Out().find("n3w-pw"), std::string::npos);
}

TEST_F(QueryServicesTest, EditTorvelPassesTheAdminAddresses) {
  Start();
  struct {
    const char* ips;
    const char* sent;
  } cases[] = {{"", "~127.0.0.1|*"}, {"10.0.0.1|10.0.0.2", "~127.0.0.1|10.0.0.1|10.0.0.2"}};
  // The second round logs in with the op2 and pw2 that the first one set, so it passes only if
  // node and stub changed over together.
  for (const auto& c : cases) {
    Json args = {{"torvel_user", "op2"}, {"torvel_passwd", "pw2"}, {"admin_ips", c.ips}};
    EXPECT_EQ(Exchange("edit_torvel", args.dump()), Body(200, "success"));
    // An edit calls "info" first and changes the password second, so the last record is the
    // change.
    Json change = Calls().back();
    EXPECT_EQ(change["method"], "POST");
    // The record shows the password masked. That the right one was sent follows from the
    // authorized call at the end of the test.
    EXPECT_EQ(change["params"],
              Json({{"admin_user", "op2"}, {"admin_passwd", "******"}, {"admin_ips", c.sent}}));
  }
  // The port is stored as received, empty included.
  EXPECT_EQ(tree_.node().settings.Str("torvel_port"), "");
  // Later clients use the new credentials, which the web server now expects.
  EXPECT_EQ(Exchange("dump_load"), Body(200, "0.00"));
  EXPECT_TRUE(Calls().back()["authorized"].get<bool>());
}

// --- add_monitor_advanced ----------------------------------------------------

class MonitorTest : public QueryServicesTest {
 protected:
  // Leaves the uid unset, since a missing uid is a case of its own; the tests that need one call
  // SetUid.
  void SetUp() override { Start(); }
  void SetUid(const std::string& uid) {
    Result<std::unique_ptr<Db>> db = Db::OpenFile(tree_.node().paths.Db());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(ChangeSetting(**db, tree_.node().settings, "master_uid", uid).ok());
  }
  std::string Path() const { return tree_.root() + "/ext/monitor_advanced.node.xml"; }
};

// The uid is checked before the file is written and before the web server is called, so the
// refusal leaves just a log line behind.
TEST_F(MonitorTest, WithoutUidWritesNothing) {
  EXPECT_EQ(Exchange("add_monitor_advanced"), Body(10, "the uid is empty"));
  EXPECT_FALSE(FileExists(Path()));
  EXPECT_TRUE(Calls().empty());
  EXPECT_NE(log_.Out().find("the uid is 0\n"), std::string::npos);
}

// The uid decides the path in the rule: cdn_, then the MD5 text, then .status. The file is
// compared as a whole, tabs and blanks included, so a change to its layout has to be made here as
// well.
TEST_F(MonitorTest, WritesTheRuleAndReloadsEverything) {
  SetUid("1234");
  EXPECT_EQ(Exchange("add_monitor_advanced"), Body(200, ""));
  // MD5 of "qv_monitor_1234".
  EXPECT_EQ(ReadText(Path()),
            "<!--#start 500 -->\n"
            "<request action='vhs' >\n"
            "\t<table name='BEGIN'>\n"
            "\t\t<chain  action='continue' >\n"
            "\t\t<acl_path  path='/cdn_d954f5bfd66bd6a5427010d64df48909.status'></acl_path>\n"
            "\t\t<mark_stub_status  ></mark_stub_status>\n"
            "\t\t</chain>\n"
            "\t </table>\n"
            "\t </request>\n");
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  // The mask 0777 drops the file type and keeps the permission bits. 0600 lets the owner read and
  // write and gives group and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<Json> calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  // Nothing follows the last &, so the reload names no single target.
  EXPECT_EQ(calls[0]["uri"], "/core.whm?whm_call=reload&");
  EXPECT_NE(log_.Out().find("the uid is 1234\n"), std::string::npos);
}

// The file is written first and the web server reloaded second. A refused reload therefore leaves
// the new file in place, while a failed write ends the call before the reload.
TEST_F(MonitorTest, ReportsFailures) {
  SetUid("1234");
  stub_->SetReplies(R"({"reload": {"status": "500"}})");
  EXPECT_EQ(Exchange("add_monitor_advanced"), Body(10, "torvel return status[500]"));
  EXPECT_TRUE(FileExists(Path()));

  // Without its directory the file cannot be written. The test does not fix the wording of that
  // error, so only the start of the body is compared.
  std::filesystem::remove_all(tree_.root() + "/ext");
  std::string body = Exchange("add_monitor_advanced");
  EXPECT_TRUE(body.starts_with(R"({"status":10,"msg":")")) << body;
  EXPECT_EQ(Calls().size(), 1u);  // no reload after a failed write
}

// --- queryrouter ---------------------------------------------------------------

TEST_F(QueryServicesTest, QueryRouterReadsTheHostRow) {
  Start();
  {
    Result<std::unique_ptr<Db>> db = Db::OpenFile(tree_.node().paths.Db());
    ASSERT_TRUE(db.ok());
    // The two rows differ in the argument after the domain: a.com has 0, a host row, and is found,
    // while b.com has 7 and must give an empty answer.
    ASSERT_TRUE(vhost_infos::AddRow(**db, "site1", "a.com", 0, "upstream-a", 1).ok());
    ASSERT_TRUE(vhost_infos::AddRow(**db, "site1", "b.com", 7, "bind-b", 1).ok());
  }
  // A site or domain without a host row is no error and gets 200 with an empty text. A call that
  // lacks one of the two arguments is refused with 10.
  struct {
    const char* args;
    std::string body;
  } cases[] = {
      {R"({"vhost": "site1", "domain": "a.com"})", Body(200, "upstream-a")},
      {R"({"vhost": "site2", "domain": "a.com"})", Body(200, "")},
      {R"({"vhost": "site1", "domain": "b.com"})", Body(200, "")},  // a bind row, not a host row
      {R"({"vhost": "site1"})", Body(10, "param vhost or domain error")},
      {R"({"domain": "a.com"})", Body(10, "param vhost or domain error")},
  };
  for (const auto& c : cases) EXPECT_EQ(Exchange("queryrouter", c.args), c.body) << c.args;
  // The answers come from the database alone, so the stub must have recorded nothing.
  EXPECT_TRUE(Calls().empty());
}

// --- registration ----------------------------------------------------------------

TEST(QueryServicesRegistration, NamesAlreadyTakenAreReported) {
  CaptureLog log;
  RpcEngine rpc;
  // An empty environment is enough for registration; no service is called in this test.
  ASSERT_TRUE(RegisterRpcServices(rpc, {}).ok());
  EXPECT_NE(log.Out().find("register server [add_monitor_advanced]\n"), std::string::npos);
  // The same engine already holds these names, so registering them again must return an error to
  // the caller.
  Status again = RegisterRpcServices(rpc, {});
  EXPECT_EQ(again.message(), "call is exsit");
}

}  // namespace
}  // namespace qv::test
