// The agent's sequence numbers against master-sim: what a login carries,
// which commands move the numbers, the stops that commit nothing, and a full
// synchronisation resumed after a reconnection. The test agent records every
// op 17 it applies as a row, so the rows show what was committed.

#include <thread>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "master_sim.h"

namespace qv {
namespace {

using std::chrono::milliseconds;
using test::AppliedRow;
using test::SendLine;
using test::SyncNumbers;

constexpr char kSkey[] = "node-key";
constexpr milliseconds kWait{20000};

class EngineSyncTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(node_.Provision(kSkey)); }

  // Starts a master playing `scenario` and the agent connected to it.
  std::unique_ptr<test::AgentProcess> Connect(std::vector<std::string> scenario, int accept = 1) {
    test::MasterSimOptions options;
    options.scenario = std::move(scenario);
    options.skey = kSkey;
    options.accept = accept;
    options.linger_ms = 30000;
    sim_ = std::make_unique<test::MasterSim>(options);
    node_.Configure(sim_->address(), sim_->ca_path());
    return node_.Start();
  }

  // The numbers of the n-th login (1-based) that the master saw.
  std::optional<SyncNumbers> Login(size_t n) {
    auto enough = [&](const nlohmann::json&) { return sim_->Events("login").size() >= n; };
    if (!sim_->WaitFor(enough, kWait)) return std::nullopt;
    nlohmann::json login = sim_->Events("login")[n - 1];
    EXPECT_TRUE(login.value("sign_ok", false)) << login;
    return test::LoginNumbers(login);
  }

  // Polls the database until the numbers are `want`.
  bool WaitForNumbers(const SyncNumbers& want) {
    for (auto end = std::chrono::steady_clock::now() + kWait;;) {
      if (node_.Numbers() == want) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

  test::AgentNode node_;
  std::unique_ptr<test::MasterSim> sim_;
};

TEST_F(EngineSyncTest, FreshNodeCountsOnlyNumberedCommands) {
  auto agent = Connect({SendLine(17, 1), SendLine(17, 0), R"({"close":true})"}, 2);
  EXPECT_EQ(Login(1), (SyncNumbers{1, 0, 0}));
  // The second login tells what the first connection committed.
  EXPECT_EQ(Login(2), (SyncNumbers{2, 0, 0})) << agent->OutTail();
  EXPECT_EQ(node_.Numbers(), (SyncNumbers{2, 0, 0}));
  EXPECT_EQ(node_.Rows(), (std::vector<AppliedRow>{{1, false}, {0, false}}));
}

struct StopCase {
  const char* name;
  SyncNumbers start;
  std::vector<std::string> scenario;
  const char* out;  // the line that names the broken rule
  const char* err;  // the last words on standard error
  std::vector<AppliedRow> rows;
  SyncNumbers end;
};

TEST_F(EngineSyncTest, BrokenSequenceRuleStopsWithoutCommitting) {
  const StopCase cases[] = {
      {"incremental number out of order",
       {4, 0, 0},
       {SendLine(17, 4), SendLine(17, 7)},
       "cfg seq=[5] != pkg seq=[7]...\n",
       "sync_seq not eq pkg_seq",
       {{4, false}},
       {5, 0, 0}},
      {"continuation of another full synchronisation",
       {0, 40, 2},
       {SendLine(101, 40), SendLine(17, 3), SendLine(101, 41)},
       "continue seq not eq full_sync_seq=[40],job.seq=[41]\n",
       "",
       {},
       {0, 40, 2}},
      {"end of a full synchronisation in batch mode",
       {1, 0, 0},
       {SendLine(103, 0), SendLine(17, 1), SendLine(102, 9)},
       "",
       "full sync end must in fullsync model",
       {},
       {1, 0, 0}},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    node_.SetNumbers(c.start);
    node_.ClearRows();
    auto agent = Connect(c.scenario);
    EXPECT_EQ(Login(1), c.start);
    EXPECT_EQ(agent->WaitExit(kWait), 2) << agent->OutTail();
    EXPECT_NE(agent->Out().find(c.out), std::string::npos) << agent->OutTail();
    EXPECT_NE(agent->Err().find(c.err), std::string::npos) << agent->Err();
    EXPECT_EQ(node_.Rows(), c.rows);
    EXPECT_EQ(node_.Numbers(), c.end);
  }
}

TEST_F(EngineSyncTest, FullSynchronisationResumesAfterReconnection) {
  auto agent = Connect({SendLine(100, 40), SendLine(17, 1), SendLine(17, 2),
                        R"({"close":true})", SendLine(101, 40, 2),
                        SendLine(17, 3, 2), SendLine(102, 9, 2),
                        SendLine(17, 9, 2)},
                       2);
  EXPECT_EQ(Login(1), (SyncNumbers{1, 0, 0}));
  // The closed connection committed the shared transaction up to offset 2.
  EXPECT_EQ(Login(2), (SyncNumbers{0, 40, 2}));
  EXPECT_TRUE(WaitForNumbers({10, 0, 0})) << node_.Numbers() << agent->OutTail();
  EXPECT_EQ(node_.Rows(),
            (std::vector<AppliedRow>{{1, true}, {2, true}, {3, true}, {9, false}}));
  EXPECT_EQ(agent->Out().find("Do job error"), std::string::npos) << agent->OutTail();
}

TEST_F(EngineSyncTest, FailedHandlerRollsBackTheBatchAndItsNumbers) {
  std::string failing =
      nlohmann::json{{"send", {{"op", 17}, {"seq", 3}, {"body", {{"host", "fail"}}}}}}.dump();
  auto agent = Connect({SendLine(100, 40), SendLine(17, 1), SendLine(17, 2), failing,
                        SendLine(100, 40, 2), SendLine(17, 1, 2), SendLine(17, 2, 2),
                        SendLine(102, 9, 2)},
                       2);
  EXPECT_EQ(Login(1), (SyncNumbers{1, 0, 0}));
  // The whole batch since op 100 was rolled back, so the master starts again.
  EXPECT_EQ(Login(2), (SyncNumbers{1, 0, 0})) << agent->OutTail();
  EXPECT_TRUE(WaitForNumbers({9, 0, 0})) << node_.Numbers() << agent->OutTail();
  EXPECT_EQ(node_.Rows(), (std::vector<AppliedRow>{{1, true}, {2, true}}));
  EXPECT_NE(agent->Out().find("Do job error pkg op=[17] seq=[3] body=[{\"host\":\"fail\"}] "
                              "len=[15],err[e2e failure]\n"),
            std::string::npos)
      << agent->OutTail();
}

}  // namespace
}  // namespace qv
