/*
 * Tests the Torvel client's transport: how it forms addresses and credentials, which connection it
 * tries, how it judges replies and what it logs and measures. A call first tries the unix socket
 * and turns to TCP when no reply comes that way; an HTTP error is a reply and ends the call. The
 * stub records the requests that reach it, and those records are compared with the client's log.
 * The fixture checks after each of its tests that no password was printed.
 */
#include "webadmin/torvel.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "test_support.h"
#include "torvel_stub.h"

namespace qv {
namespace {

using test::TorvelStub;
using test::TorvelStubOptions;

constexpr char kUser[] = "op";
constexpr char kPassword[] = "s3cret-pw";
constexpr char kDefaultPassword[] = "test-admin-password";  // InstallTree's configuration

std::string Show(const Status& status) { return status.ok() ? "ok" : "error: " + status.message(); }

TEST(TorvelUrlTest, FormsTheCallUrl) {
  struct Case {
    std::string corename, whm_call, url;
  } cases[] = {
      {"", "reload_vh", "http://127.0.0.1:3311/core.whm?whm_call=reload_vh&"},
      {"", "", "http://127.0.0.1:3311/core.whm?"},
      {"format_disk_cache_dir.km", "", "http://127.0.0.1:3311/format_disk_cache_dir.km?"},
  };
  Node node;
  for (const Case& c : cases) {
    // Port 8080 is configured on purpose: the expected addresses keep 3311, so the setting must
    // not reach them.
    Torvel torvel(node, Torvel::Conf{{"torvel_port", "8080"}});
    // An empty name leaves the default endpoint core.whm in place, as the first two rows show.
    torvel.SetCoreName(c.corename);
    EXPECT_EQ(torvel.createTorvelUrl(c.whm_call), c.url);
  }
}

class TorvelTest : public testing::Test {
 protected:
  void TearDown() override {
    // No password ever reaches the output, whatever the test did.
    EXPECT_EQ(log_.Out().find(kPassword), std::string::npos) << log_.Out();
    EXPECT_EQ(log_.Out().find(kDefaultPassword), std::string::npos) << log_.Out();
  }

  // Uses a user, password and port that all differ from the defaults, so a call that ignored the
  // configured credentials would not be authorised by the stub.
  Torvel Client() {
    return Torvel(tree_.node(),
                  Torvel::Conf{{"torvel_user", kUser}, {"torvel_passwd", kPassword}, {"torvel_port", "8080"}});
  }
  TorvelStubOptions Stub(const std::string& replies = "{}") const {
    TorvelStubOptions options;
    options.root = tree_.root();
    options.user = kUser;
    options.password = kPassword;
    options.replies = replies;
    return options;
  }

  test::InstallTree tree_;
  test::CaptureLog log_;
};

TEST_F(TorvelTest, CredentialsFallBackToDefaults) {
  // Basic authentication sends "user:password" in base64. The first two rows expect the same
  // header, since an empty setting counts as a missing one.
  struct Case {
    Torvel::Conf conf;
    std::string auth, user;
  } cases[] = {
      {{}, "Basic YWRtaW46dGVzdC1hZG1pbi1wYXNzd29yZA==", "admin"},
      {{{"torvel_user", ""}, {"torvel_passwd", ""}, {"torvel_port", ""}},
       "Basic YWRtaW46dGVzdC1hZG1pbi1wYXNzd29yZA==", "admin"},
      {{{"torvel_user", kUser}, {"torvel_passwd", kPassword}, {"torvel_port", "8080"}},
       "Basic b3A6czNjcmV0LXB3", kUser},
  };
  for (const Case& c : cases) {
    Torvel torvel(tree_.node(), c.conf);
    EXPECT_EQ(torvel.makeAuth(), c.auth);
    Torvel::Credentials credentials = torvel.GetUserPassAndPort();
    EXPECT_EQ(credentials.user, c.user);
    EXPECT_EQ(credentials.password, torvel.GetPassword());
    EXPECT_EQ(credentials.port, "3311");  // the setting is never the address
  }
}

TEST_F(TorvelTest, ReloadsRequestTheirUrlOverTheSocket) {
  TorvelStub stub(Stub());
  ASSERT_TRUE(stub.started());
  // The name "." selects a different operation, reload. An empty name drops the parameter for
  // reload_vh, but reload_vh_access still sends "vh=" with nothing after it.
  struct Case {
    std::string name;
    bool access;
    std::string uri;
  } cases[] = {
      {".", false, "/core.whm?whm_call=reload&"},
      {"", false, "/core.whm?whm_call=reload_vh&"},
      {"site1", false, "/core.whm?whm_call=reload_vh&name=site1"},
      {"site1", true, "/core.whm?whm_call=reload_vh_access&vh=site1"},
      {"", true, "/core.whm?whm_call=reload_vh_access&vh="},
  };
  for (const Case& c : cases) {
    std::string before = log_.Out();
    Torvel torvel = Client();
    EXPECT_EQ(Show(c.access ? torvel.ReloadVhAccess(c.name) : torvel.ReloadVh(c.name)), "ok");
    nlohmann::json call = stub.Calls().back();
    EXPECT_EQ(call["uri"], c.uri);
    EXPECT_EQ(call["transport"], "unix");
    EXPECT_EQ(call["authorized"], true);
    // The exact comparison pins the log to two lines per call, so an extra try or message fails
    // the test.
    EXPECT_EQ(log_.Out().substr(before.size()),
              "connect torvel url http://127.0.0.1:3311" + c.uri +
                  "\n\t try[0]use unix socket success\n");
  }
  EXPECT_EQ(stub.Calls().size(), std::size(cases));
}

TEST_F(TorvelTest, ReloadsJudgeTheReply) {
  // Covers a bad status, a wrong root element, an HTTP error and an empty body. A result without a
  // status isn't taken for success: it is reported as "status[]".
  struct Case {
    const char* replies;
    bool access;
    std::string outcome;
  } cases[] = {
      {R"({"reload_vh": {"status": "500"}})", false, "error: torvel return status[500]"},
      {R"({"reload_vh": {"root": "reload"}})", false,
       "error: expected element type <reload_vh> but have <reload>"},
      {R"({"reload_vh": {"code": 503}})", false, "error: code[503]!=200 "},
      {R"({"reload_vh": {"body": ""}})", false, "error: xml: No document element found"},
      {R"({"reload_vh_access": {"status": "404"}})", true, "error: torvel return status[404]"},
      {R"({"reload_vh_access": {"body": "<reload_vh_access/>"}})", true,
       "error: torvel return status[]"},
  };
  TorvelStub stub(Stub());
  ASSERT_TRUE(stub.started());
  for (const Case& c : cases) {
    // One stub serves the whole table; new replies take effect from the next call.
    stub.SetReplies(c.replies);
    Torvel torvel = Client();
    EXPECT_EQ(Show(c.access ? torvel.ReloadVhAccess("s") : torvel.ReloadVh("s")), c.outcome)
        << c.replies;
  }
}

TEST_F(TorvelTest, DefaultCredentialsAreSent) {
  TorvelStubOptions options = Stub();
  options.user = "admin";
  options.password = kDefaultPassword;
  TorvelStub stub(options);
  ASSERT_TRUE(stub.started());
  Torvel torvel(tree_.node(), Torvel::Conf{{"torvel_user", ""}, {"torvel_passwd", ""}});
  EXPECT_EQ(Show(torvel.ReloadVh("")), "ok");
  EXPECT_EQ(stub.Calls().at(0)["authorized"], true);
}

TEST_F(TorvelTest, UnauthorisedSocketIsNotRetriedOverTcp) {
  TorvelStubOptions options = Stub();
  // TCP is open as well, so a retry would reach the stub and be recorded. The single unix entry
  // below therefore proves that 401 ends the call.
  options.tcp = true;
  options.password = "another-password";
  TorvelStub stub(options);
  ASSERT_TRUE(stub.started());
  EXPECT_EQ(Show(Client().ReloadVh("site1")), "error: code[401]!=200 ");
  std::vector<nlohmann::json> calls = stub.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["transport"], "unix");
  EXPECT_EQ(calls[0]["authorized"], false);
  EXPECT_EQ(log_.Out().find("try[1]"), std::string::npos) << log_.Out();
}

TEST_F(TorvelTest, MissingSocketFallsBackToTcp) {
  TorvelStubOptions options = Stub();
  options.unix_socket = false;
  options.tcp = true;
  TorvelStub stub(options);
  ASSERT_TRUE(stub.started());
  EXPECT_EQ(Show(Client().ReloadVh("site1")), "ok");
  std::vector<nlohmann::json> calls = stub.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["transport"], "tcp");
  EXPECT_EQ(calls[0]["uri"], "/core.whm?whm_call=reload_vh&name=site1");
  std::string out = log_.Out();
  // The socket error's text comes from the system, so just the parts before and after it are
  // compared. The count of three newlines rules out further lines between them.
  EXPECT_TRUE(out.starts_with("connect torvel url http://127.0.0.1:3311/core.whm?whm_call=reload_vh"
                              "&name=site1\n\t try[0]use unix socket error "))
      << out;
  EXPECT_TRUE(out.ends_with(" \n\t try[1] success\n")) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
}

TEST_F(TorvelTest, UnreachableServerGivesTheTcpError) {
  test::AdminPortLock port;  // nothing of ours listens on 3311 meanwhile
  ASSERT_TRUE(port.held());
  Status status = Client().ReloadVh(".");
  ASSERT_FALSE(status.ok());
  std::string out = log_.Out();
  size_t tcp_error = out.find("\t try[1] error ");
  ASSERT_NE(tcp_error, std::string::npos) << out;
  // Both tries failed, and the status returned must carry the error of the last one, TCP, and not
  // that of the socket.
  EXPECT_EQ(out.substr(tcp_error), "\t try[1] error " + status.message() + " \n");
}

// A web server that takes the call and then says nothing, or a byte a
// second, costs each try the exchange limit.
TEST_F(TorvelTest, ASilentOrSlowServerCostsTheExchangeLimitPerTry) {
  test::AdminPortLock port;  // the TCP try is refused at once
  ASSERT_TRUE(port.held());
  // Shortens the limit to half a second, so the socket try ends soon and the ten-second bound
  // below leaves ample room on a busy machine.
  tree_.node().config.timings.admin_exchange = 0.5;
  // "*" applies the behaviour to whichever operation is called. The slow case matters because a
  // timeout restarted by each byte would not run out while bytes keep arriving.
  for (const char* replies : {R"({"*":{"hang":true}})", R"({"*":{"slow":true}})"}) {
    SCOPED_TRACE(replies);
    TorvelStub stub(Stub(replies));
    ASSERT_TRUE(stub.started());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Client().ReloadVh("site1").ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_NE(log_.Out().find("\t try[1] error "), std::string::npos) << log_.Out();
  }
}

TEST_F(TorvelTest, UnsupportedMethodFailsBeforeConnecting) {
  TorvelStub stub(Stub());
  ASSERT_TRUE(stub.started());
  // The method is given in lower case and reported in upper case, so it is normalised before it is
  // judged. No "try[" line may appear, as the check comes before any connection.
  Result<Torvel::Reply> reply = Client().callTorvel("reload", nullptr, nullptr, "put");
  EXPECT_EQ(Show(reply.status()), "error: unsupport method PUT");
  EXPECT_TRUE(stub.Calls().empty());
  EXPECT_EQ(log_.Out().find("try["), std::string::npos);
}

// Every call that goes out is timed under its operation's name (the
// endpoint's for a call without one), never under a site's.
TEST_F(TorvelTest, EachCallIsTimedUnderItsOperationName) {
  TorvelStub stub(Stub());
  ASSERT_TRUE(stub.started());
  Torvel torvel = Client();
  (void)torvel.ReloadVh("site1");
  (void)torvel.ReloadVh("site2");
  (void)torvel.ReloadVh(".");
  (void)torvel.ReloadVhAccess("site1");
  (void)torvel.callTorvel("reload", nullptr, nullptr, "put");  // never sent
  (void)torvel.ClearCache("/cache");
  // ReloadVh(".") counts under reload, and the "put" call must not, or reload would show 2. The
  // two sites share one reload_vh count of 2.
  std::string text = RenderMetrics(tree_.node().counters.Families());
  const std::pair<const char*, int> counts[] = {
      {"reload", 1}, {"reload_vh", 2}, {"reload_vh_access", 1}, {"format_disk_cache_dir.km", 1}};
  for (const auto& [call, count] : counts) {
    // The newlines at both ends make the whole line match, so a count of 1 isn't found inside 10.
    // Doubled braces are fmt's escape for literal ones.
    EXPECT_NE(text.find(fmt::format("\nqvslave_admin_call_seconds_count{{call=\"{}\"}} {}\n",
                                    call, count)),
              std::string::npos)
        << call << "\n" << text;
  }
  for (const char* site : {"site1", "site2"}) EXPECT_EQ(text.find(site), std::string::npos) << text;
}

TEST_F(TorvelTest, PostCarriesParametersInTheBody) {
  TorvelStub stub(Stub());
  ASSERT_TRUE(stub.started());
  // The number 2 is expected back as the text "2", since the parameters arrive as strings. The
  // address ends at the operation name and its "&", which shows that they travel in the body.
  Result<Torvel::Reply> reply = Client().PostHttp("report_ip", {{"ips", "21.2.3.4"}, {"n", 2}});
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(reply->Code, 200);
  nlohmann::json call = stub.Calls().at(0);
  EXPECT_EQ(call["method"], "POST");
  EXPECT_EQ(call["uri"], "/core.whm?whm_call=report_ip&");
  EXPECT_EQ(call["params"], (nlohmann::json{{"ips", "21.2.3.4"}, {"n", "2"}}));
}

}  // namespace
}  // namespace qv
