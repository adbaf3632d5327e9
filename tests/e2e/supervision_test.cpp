// The agent under its supervisor: the interrupt signal, a first start that
// cannot store its identity, and the readiness and watchdog notifications.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_process.h"
#include "master_sim.h"
#include "torvel_stub.h"
#include "test_support.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kSkey[] = "node-key";
constexpr milliseconds kWait{20000};

// A provisioned node logged in to a master that plays `scenario`, then
// holds the connection.
class SupervisedNode {
 public:
  explicit SupervisedNode(const std::string& program) : node_(program) {}

  void Provision() { ASSERT_NO_FATAL_FAILURE(node_.Provision(kSkey)); }

  void Connect(std::vector<std::string> scenario, const std::vector<std::string>& env = {}) {
    test::MasterSimOptions options;
    options.scenario = std::move(scenario);
    options.skey = kSkey;
    options.linger_ms = 60000;
    sim_ = std::make_unique<test::MasterSim>(options);
    ASSERT_TRUE(sim_->started());
    node_.Configure(sim_->address(), sim_->ca_path());
    agent_ = node_.Start(env);
    ASSERT_TRUE(agent_->WaitForOutput("engine start..", kWait)) << agent_->OutTail();
  }

  test::AgentNode node_;
  std::unique_ptr<test::MasterSim> sim_;
  std::unique_ptr<test::AgentProcess> agent_;
};

TEST(SupervisionTest, InterruptEndsWithStatusOneAndTheThreadReport) {
  SupervisedNode node(test::AgentPath());
  ASSERT_NO_FATAL_FAILURE(node.Provision());
  ASSERT_NO_FATAL_FAILURE(node.Connect({}));
  test::AgentProcess& agent = *node.agent_;
  ASSERT_TRUE(agent.WaitForOutput("connect to master end", kWait)) << agent.OutTail();

  ASSERT_EQ(::kill(agent.pid(), SIGINT), 0);
  EXPECT_EQ(agent.WaitExit(kWait), std::optional<int>(1)) << agent.OutTail() << agent.Err();
  std::string out = agent.Out();
  size_t report = out.find("threads of qvslave:\n");
  ASSERT_NE(report, std::string::npos) << agent.OutTail();
  // The main thread carries the process's id and the program's name.
  std::string main_line = "thread " + std::to_string(agent.pid()) + " [qvslave] state ";
  EXPECT_NE(out.find(main_line, report), std::string::npos) << out.substr(report);
}

// Another program holds the database's write lock beyond the store's busy
// wait.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~ExclusiveLock() { sqlite3_close(db_); }  // rolls back
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  sqlite3* db_ = nullptr;
};

TEST(SupervisionTest, TheIdentityFileOutlivesAFirstStartOnABusyDatabase) {
  test::AgentNode node(test::AgentPath());
  {  // the schema is installed (a start waits out the lock once per statement)
    std::unique_ptr<test::AgentProcess> agent = node.Start();
    ASSERT_TRUE(agent->WaitForOutput("engine start..", kWait)) << agent->OutTail();
  }
  std::string uid = node.etc() + "/uid";
  test::WriteText(uid, "12_sub\n");
  {
    ExclusiveLock lock(node.db_path());
    std::unique_ptr<test::AgentProcess> agent = node.Start();
    ASSERT_TRUE(agent->WaitForOutput("keep uid file, init settings failed[", kWait))
        << agent->OutTail();
    agent->Kill();
  }
  EXPECT_EQ(test::ReadText(uid), "12_sub\n");

  std::unique_ptr<test::AgentProcess> agent = node.Start();
  ASSERT_TRUE(agent->WaitForOutput("engine start..", kWait)) << agent->OutTail();
  EXPECT_FALSE(test::FileExists(uid));
  std::map<std::string, std::string> settings = node.Settings();
  EXPECT_EQ(settings["master_uid"], "12");
  EXPECT_EQ(settings["master_sub_domain"], "sub");
  EXPECT_EQ(agent->Out().find("keep uid file"), std::string::npos) << agent->OutTail();
}

// The supervisor's end of the notify protocol: a datagram socket.
class NotifySocket {
 public:
  NotifySocket() : path_(dir_.path() + "/notify") {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path_;
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }

  // The next message, or nullopt when none arrives before `deadline`.
  std::optional<std::string> Receive(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    pollfd ready{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) {
      return std::nullopt;
    }
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  // The messages that arrive until `deadline`.
  std::vector<std::string> ReceiveUntil(Clock::time_point deadline) {
    std::vector<std::string> got;
    while (std::optional<std::string> message = Receive(deadline)) got.push_back(*message);
    return got;
  }

 private:
  test::ScopedTempDir dir_;
  std::string path_;
  int fd_ = -1;
};

size_t CountOf(const std::vector<std::string>& messages, const std::string& text) {
  return static_cast<size_t>(std::count(messages.begin(), messages.end(), text));
}

// The test agent's op 17 with the host "hang" never returns: the receive
// loop is stuck while the connection stays up.
TEST(SupervisionTest, WatchdogPingsFollowTheReceiveLoopAndStopWhenItIsStuck) {
  constexpr milliseconds kInterval{1000};
  NotifySocket supervisor;
  SupervisedNode node(test::TestAgentPath());
  ASSERT_NO_FATAL_FAILURE(node.Provision());
  std::string hang = R"({"send":{"op":17,"seq":1,"body":{"host":"hang"}}})";
  ASSERT_NO_FATAL_FAILURE(
      node.Connect({R"({"sleep_ms":3000})", hang},
                   {"NOTIFY_SOCKET=" + supervisor.path(),
                    "WATCHDOG_USEC=" + std::to_string(kInterval.count() * 1000)}));
  test::AgentProcess& agent = *node.agent_;

  std::optional<std::string> first = supervisor.Receive(Clock::now() + kWait);
  EXPECT_EQ(first, std::optional<std::string>("READY=1"));
  // While the master only polls, each interval brings pings.
  std::vector<std::string> alive = supervisor.ReceiveUntil(Clock::now() + 2 * kInterval);
  EXPECT_GE(CountOf(alive, "WATCHDOG=1"), 2u);
  EXPECT_EQ(CountOf(alive, "WATCHDOG=1"), alive.size());

  ASSERT_TRUE(agent.WaitForOutput("\tjob op=[17] seq=[1]", kWait)) << agent.OutTail();
  (void)supervisor.ReceiveUntil(Clock::now() + kInterval);  // a ping already on its way
  std::vector<std::string> stuck = supervisor.ReceiveUntil(Clock::now() + 3 * kInterval);
  EXPECT_TRUE(stuck.empty()) << stuck.size() << " messages, first " << stuck.front();
}

// While the store is broken at start the agent is still starting: it
// extends the supervisor's start time-out at each check (the wait and a
// whole start-up's allowance), and is ready once the file is mended.
TEST(SupervisionTest, ABrokenStoreExtendsTheStartTimeOutUntilMended) {
  NotifySocket supervisor;
  SupervisedNode node(test::AgentPath());
  ASSERT_NO_FATAL_FAILURE(node.Provision());
  const std::string good = node.node_.root() + "/vhs.db.good";
  std::filesystem::rename(node.node_.db_path(), good);
  test::WriteText(node.node_.db_path(), std::string(8192, 'g'));
  node.node_.extra_timings = R"(,"store_retry":0.5)";
  node.node_.Configure("127.0.0.1:9", node.node_.etc() + "/no-ca.pem");
  std::unique_ptr<test::AgentProcess> agent =
      node.node_.Start({"NOTIFY_SOCKET=" + supervisor.path()});

  const std::string extend = "EXTEND_TIMEOUT_USEC=90500000";
  EXPECT_EQ(supervisor.Receive(Clock::now() + kWait), std::optional<std::string>(extend))
      << agent->OutTail();
  std::vector<std::string> waiting = supervisor.ReceiveUntil(Clock::now() + milliseconds(1500));
  EXPECT_GE(CountOf(waiting, extend), 1u) << agent->OutTail();
  EXPECT_EQ(CountOf(waiting, extend), waiting.size());

  std::filesystem::rename(good, node.node_.db_path());
  std::optional<std::string> next;
  do next = supervisor.Receive(Clock::now() + kWait);
  while (next && next->starts_with("EXTEND_TIMEOUT_USEC="));
  EXPECT_EQ(next, std::optional<std::string>("READY=1")) << agent->OutTail();
}

// A web server that takes calls and never answers holds up none of the
// agent's loops: the pings go on while site commands are applied and their
// reloads wait.
TEST(SupervisionTest, WatchdogPingsGoOnWhileTheWebServerHangs) {
  constexpr milliseconds kInterval{1000};
  constexpr int kSites = 8;
  NotifySocket supervisor;
  SupervisedNode node(test::AgentPath());
  ASSERT_NO_FATAL_FAILURE(node.Provision());
  test::TorvelStub stub(test::TorvelStubOptions{node.node_.root(), true, false, "admin", "pw",
                                                R"({"*":{"hang":true}})"});
  ASSERT_TRUE(stub.started());
  node.node_.extra_timings = R"(,"admin_connect":1,"admin_exchange":2)";
  std::vector<std::string> scenario;
  for (int i = 1; i <= kSites; ++i) {
    scenario.push_back(R"({"send":{"op":6,"seq":)" + std::to_string(i) + R"(,"body":{"name":"s)" +
                       std::to_string(i) + R"(.example"}}})");
    scenario.push_back(R"({"sleep_ms":500})");
  }
  ASSERT_NO_FATAL_FAILURE(
      node.Connect(scenario, {"NOTIFY_SOCKET=" + supervisor.path(),
                              "WATCHDOG_USEC=" + std::to_string(kInterval.count() * 1000)}));

  EXPECT_EQ(supervisor.Receive(Clock::now() + kWait), std::optional<std::string>("READY=1"));
  std::vector<std::string> pings = supervisor.ReceiveUntil(Clock::now() + 5 * kInterval);
  EXPECT_GE(CountOf(pings, "WATCHDOG=1"), 4u);
  EXPECT_TRUE(test::WaitUntil([&] { return node.node_.Numbers().sync_seq == kSites + 1; }, kWait))
      << node.agent_->OutTail();
  // The web server really hung: the sites' reloads are still owed.
  EXPECT_FALSE(node.node_.Column("select name from owed_reload").empty());
}

}  // namespace
}  // namespace qv
