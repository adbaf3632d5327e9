// The real agent's connection cycles against master-sim: remote calls on the
// command connection, a rejected login, a redirect to another master and the
// causes of failed logins.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <thread>

#include "agent_process.h"
#include "master_sim.h"

namespace qv {
namespace {

using std::chrono::milliseconds;

constexpr char kSkey[] = "node-key";
constexpr milliseconds kWait{20000};

class EngineConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::GenerateMasterCerts(certs_.path()).ok());
    ASSERT_NO_FATAL_FAILURE(node_.Provision(kSkey));
  }

  // Options for a master serving the shared certificate, so that every
  // master of a test is trusted by the agent.
  test::MasterSimOptions Options(std::vector<std::string> scenario = {}) const {
    test::MasterSimOptions options;
    options.scenario = std::move(scenario);
    options.skey = kSkey;
    options.linger_ms = 30000;
    options.extra_args = {"--cert", certs_.path() + "/server.pem", "--key",
                          certs_.path() + "/server.key"};
    return options;
  }

  std::unique_ptr<test::AgentProcess> StartAgent(const test::MasterSim& sim) {
    node_.Configure(sim.address(), certs_.path() + "/ca.pem");
    return node_.Start();
  }

  // The n-th (1-based) line of `event`, waiting for it.
  static std::optional<nlohmann::json> Nth(const test::MasterSim& sim, const std::string& event,
                                           size_t n) {
    auto enough = [&](const nlohmann::json&) { return sim.Events(event).size() >= n; };
    if (!sim.WaitFor(enough, kWait)) return std::nullopt;
    return sim.Events(event)[n - 1];
  }

  test::ScopedTempDir certs_;
  test::AgentNode node_{test::AgentPath()};
};

// The packages the agent sent under `seq`, in order: op and body.
std::vector<std::pair<int, nlohmann::json>> Received(const test::MasterSim& sim, int64_t seq) {
  std::vector<std::pair<int, nlohmann::json>> found;
  for (const nlohmann::json& line : sim.Events("recv")) {
    if (line.value("seq", int64_t{-1}) != seq) continue;
    found.emplace_back(line.value("op", 0),
                       nlohmann::json::parse(line.value("body", ""), nullptr, false));
  }
  return found;
}

TEST_F(EngineConnectionTest, RemoteCallsAreAnsweredUnderTheirSeq) {
  test::MasterSim sim(Options({
      R"({"rpc":{"seq":7,"call":"hello","args":{},"data":0}})",
      R"({"wait_rpc_result":7})",
      R"({"rpc":{"seq":8,"call":"no_such_call","args":{},"data":0}})",
      R"({"wait_rpc_result":8})",
      R"({"wait_rpc_close":8})",
      R"({"close":true})",
  }));
  auto agent = StartAgent(sim);
  ASSERT_EQ(sim.WaitExit(kWait), 0) << sim.Log() << agent->OutTail();

  // hello replies and leaves its exchange open.
  auto hello = Received(sim, 7);
  ASSERT_EQ(hello.size(), 1u) << agent->OutTail();
  EXPECT_EQ(hello[0].first, 29002);
  EXPECT_EQ(hello[0].second["status"], 10);
  EXPECT_EQ(hello[0].second["msg"], "can`t get db");

  // An unknown call is refused and its exchange closed.
  auto unknown = Received(sim, 8);
  ASSERT_EQ(unknown.size(), 2u) << agent->OutTail();
  EXPECT_EQ(unknown[0].first, 29002);
  EXPECT_EQ(unknown[0].second["status"], 400);
  EXPECT_EQ(unknown[0].second["msg"], "未找到服务[no_such_call],可能节点版本过低,请升级后重试");
  EXPECT_EQ(unknown[1].first, 29003);
  EXPECT_NE(agent->Out().find("cann't find rpc call=[no_such_call]\n"), std::string::npos);
}

TEST_F(EngineConnectionTest, RejectedLoginIsRetriedAfterTheWait) {
  test::MasterSimOptions options = Options();
  options.login_code = 500;
  options.accept = 2;
  options.result_extra = R"({"ip":["127.0.0.9"]})";
  test::MasterSim sim(options);
  auto agent = StartAgent(sim);

  std::optional<nlohmann::json> first = Nth(sim, "login", 1), second = Nth(sim, "login", 2);
  ASSERT_TRUE(first && second) << sim.Log() << agent->OutTail();
  EXPECT_TRUE((*first)["sign_ok"]);
  EXPECT_EQ(sim.Events("accept").size(), 2u);
  EXPECT_EQ(sim.Events("closed").at(0)["by"], "agent");
  // cycle_retry is 0.2 s in the test configuration.
  EXPECT_GE((*second)["ms"].get<int64_t>() - (*first)["ms"].get<int64_t>(), 200);
  EXPECT_NE(agent->Out().find("read login result failed error [login failed code==500]\n"),
            std::string::npos)
      << agent->OutTail();
  // Nothing of a rejected result is applied.
  EXPECT_EQ(node_.Settings()["local_addr"], "");
}

TEST_F(EngineConnectionTest, RedirectMovesTheAgentToTheNewMaster) {
  test::MasterSim second(Options());
  nlohmann::json redirect = {{"host", second.address()}, {"websocket", 0}};
  test::MasterSim first(
      Options({nlohmann::json{{"send", {{"op", 3}, {"seq", 0}, {"body", redirect}}}}.dump()}));
  auto agent = StartAgent(first);

  std::optional<nlohmann::json> login = Nth(second, "login", 1);
  ASSERT_TRUE(login) << agent->OutTail();
  EXPECT_TRUE((*login)["sign_ok"]);
  EXPECT_EQ(first.Events("login").size(), 1u);
  std::optional<nlohmann::json> closed = Nth(first, "closed", 1);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["by"], "agent");
  EXPECT_NE(agent->Out().find("err[redirct]"), std::string::npos) << agent->OutTail();
  // The address of the last successful login is kept for the next start.
  auto saved = [&] { return test::ReadText(node_.bin() + "/last_addr.conf") == second.address(); };
  for (auto end = std::chrono::steady_clock::now() + kWait;
       !saved() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(saved()) << test::ReadText(node_.bin() + "/last_addr.conf");
}

// A failed attempt keeps its quoted error and adds the cause it hides: the
// connect's system error, the verification result of the master's certificate.
TEST_F(EngineConnectionTest, FailedLoginNamesItsCause) {
  test::ScopedTempDir other;
  ASSERT_TRUE(test::GenerateMasterCerts(other.path()).ok());
  test::MasterSim sim(Options());
  const std::string closed = fmt::format("127.0.0.1:{}", test::FreeLoopbackPort());
  struct Case {
    const char* what;
    std::string master;
    std::string ca;
    std::string quoted;  // the failure's line as it always was
    std::string cause;
  } cases[] = {
      {"master that refuses connections", closed, certs_.path() + "/ca.pem",
       "connect to master error,err[connect error]\n",
       "master login cause [dial tcp " + closed + ": connect: Connection refused]\n"},
      {"master signed by another root", sim.address(), other.path() + "/ca.pem", "send login [",
       fmt::format("master login cause [login send: tls: certificate verify failed ({})]\n",
                   X509_verify_cert_error_string(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    node_.Configure(c.master, c.ca);
    std::unique_ptr<test::AgentProcess> agent = node_.Start();
    ASSERT_TRUE(agent->WaitForOutput("connect websock failed error [", kWait)) << agent->OutTail();
    agent->Kill();
    const std::string out = agent->Out();
    EXPECT_NE(out.find(c.quoted), std::string::npos) << out;
    EXPECT_NE(out.find(c.cause), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace qv
