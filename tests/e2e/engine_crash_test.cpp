// Crash safety of the command stream: the test agent is killed with SIGKILL
// at random moments while a master streams a long full synchronisation and
// then incremental commands. Each restart must log in with exactly the
// numbers the database holds, the master resumes from there, and in the end
// every command has been applied exactly once.

#include <numeric>
#include <random>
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
constexpr int64_t kFullSeq = 40;
constexpr int64_t kFullCount = 6000;  // the shared transaction commits every ~500 commands
constexpr int64_t kFirstIncremental = 9;  // the number op 102 carries
constexpr int64_t kIncrementalBatch = 150;  // offered beyond what is committed
constexpr int kKills = 24;
constexpr int kMaxKillDelayMs = 700;
constexpr milliseconds kWait{20000};

// The master's side of one connection: it resumes from the login's numbers
// and offers incremental commands up to `until` (exclusive).
std::vector<std::string> Resume(const SyncNumbers& login, int64_t until) {
  std::vector<std::string> lines;
  int64_t next = login.sync_seq;
  bool fresh = login.full_sync_seq == 0 && login.sync_seq == 1;  // never fully synchronised
  if (fresh || login.full_sync_seq != 0) {
    lines.push_back(SendLine(fresh ? 100 : 101, kFullSeq));
    for (int64_t offset = login.full_sync_offset + 1; offset <= kFullCount; ++offset) {
      lines.push_back(SendLine(17, offset));
    }
    lines.push_back(SendLine(102, kFirstIncremental));
    next = kFirstIncremental;
  }
  for (int64_t seq = next; seq < until; ++seq) lines.push_back(SendLine(17, seq));
  return lines;
}

class EngineCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::GenerateMasterCerts(certs_.path()).ok());
    ASSERT_NO_FATAL_FAILURE(node_.Provision(kSkey));
    node_.Configure("", certs_.path() + "/ca.pem");
  }

  // Starts a master that resumes from the database's numbers and the agent;
  // checks that the login carries those numbers.
  struct Run {
    std::unique_ptr<test::MasterSim> sim;
    std::unique_ptr<test::AgentProcess> agent;
    int64_t until = 0;
  };
  Run StartRun() {
    SyncNumbers stored = node_.Numbers();
    Run run;
    run.until = std::max(stored.sync_seq, kFirstIncremental) + kIncrementalBatch;
    test::MasterSimOptions options;
    options.scenario = Resume(stored, run.until);
    options.skey = kSkey;
    options.linger_ms = 60000;
    options.extra_args = {"--cert", certs_.path() + "/server.pem", "--key",
                          certs_.path() + "/server.key"};
    run.sim = std::make_unique<test::MasterSim>(options);
    node_.Configure(run.sim->address(), certs_.path() + "/ca.pem");
    run.agent = node_.Start();
    std::optional<nlohmann::json> login =
        run.sim->WaitFor([](const nlohmann::json& line) { return line["event"] == "login"; }, kWait);
    EXPECT_TRUE(login) << run.agent->OutTail();
    if (login) {
      EXPECT_EQ(test::LoginNumbers(*login), stored);
      logins_.push_back(stored);
    }
    return run;
  }

  bool WaitForNumbers(const SyncNumbers& want) {
    for (auto end = std::chrono::steady_clock::now() + kWait;;) {
      if (node_.Numbers() == want) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

  test::ScopedTempDir certs_;
  test::AgentNode node_;
  std::vector<SyncNumbers> logins_;
};

TEST_F(EngineCrashTest, KilledAgentResumesExactlyWhereItsDatabaseStands) {
  unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_ms(0, kMaxKillDelayMs);

  for (int kill = 0; kill < kKills && !HasFailure(); ++kill) {
    Run run = StartRun();
    std::this_thread::sleep_for(milliseconds(delay_ms(rng)));
    run.agent->Kill();
  }
  ASSERT_FALSE(HasFailure());

  Run last = StartRun();
  ASSERT_TRUE(WaitForNumbers({last.until, 0, 0})) << node_.Numbers() << last.agent->OutTail();

  std::vector<int64_t> full, incremental;
  for (const AppliedRow& row : node_.Rows()) (row.second ? full : incremental).push_back(row.first);
  std::vector<int64_t> want_full(kFullCount), want_incremental(last.until - kFirstIncremental);
  std::iota(want_full.begin(), want_full.end(), 1);
  std::iota(want_incremental.begin(), want_incremental.end(), kFirstIncremental);
  EXPECT_EQ(full, want_full);
  EXPECT_EQ(incremental, want_incremental);

  std::string seen;
  for (const SyncNumbers& n : logins_) seen += ::testing::PrintToString(n) + " ";
  RecordProperty("logins", seen);
}

}  // namespace
}  // namespace qv
