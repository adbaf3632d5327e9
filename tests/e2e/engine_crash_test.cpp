// Crash safety of the command stream: the test agent is killed with SIGKILL
// at random points of the stream while a master sends a long full
// synchronisation and then incremental commands. Each restart must log in
// with exactly the numbers the database holds, the master resumes from
// there, and in the end every command has been applied exactly once.

#include <algorithm>
#include <functional>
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
constexpr int64_t kFullCount = 5000;        // the shared transaction commits every ~500
constexpr int64_t kKillWindow = 1000;       // a kill falls within this many commands of a run
constexpr int64_t kFirstIncremental = 9;    // the number op 102 carries
constexpr int64_t kIncrementalBatch = 150;  // offered beyond what is committed
constexpr int kKills = 24;
constexpr int kMaxJitterMs = 20;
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

  // One connection: a master of its own and one run of the agent.
  struct Run {
    SyncNumbers stored;  // the database's numbers before the run
    std::unique_ptr<test::MasterSim> sim;
    std::unique_ptr<test::AgentProcess> agent;
    int64_t until = 0;
  };
  // Starts a master that resumes from the database's numbers and the agent;
  // checks that the login carries those numbers.
  Run StartRun() {
    SyncNumbers stored = node_.Numbers();
    Run run;
    run.stored = stored;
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
    auto is_login = [](const nlohmann::json& line) { return line.value("event", "") == "login"; };
    std::optional<nlohmann::json> login = run.sim->WaitFor(is_login, kWait);
    EXPECT_TRUE(login) << run.agent->OutTail();
    if (login) {
      EXPECT_EQ(test::LoginNumbers(*login), stored);
      logins_.push_back(stored);
    }
    return run;
  }

  // Polls the database until its numbers satisfy `done`.
  bool WaitForNumbers(const std::function<bool(const SyncNumbers&)>& done) {
    for (auto end = std::chrono::steady_clock::now() + kWait;;) {
      if (done(node_.Numbers())) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

  test::ScopedTempDir certs_;
  test::AgentNode node_;
  std::vector<SyncNumbers> logins_;
};

// The line the agent prints when it starts the job of op 17 with `seq`.
std::string JobLine(int64_t seq, bool full_sync) {
  return "\tjob op=[17] seq=[" + std::to_string(seq) + "] sync=[" + (full_sync ? "2" : "0") + "]";
}

TEST_F(EngineCrashTest, KilledAgentResumesExactlyWhereItsDatabaseStands) {
  unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](int64_t low, int64_t high) {
    return std::uniform_int_distribution<int64_t>(low, high)(rng);
  };

  // The first half of the kills fall into the full synchronisation (while it
  // lasts), the others into the incremental commands; each when the agent
  // has reached a random command of the run, plus a little.
  for (int kill = 0; kill < kKills && !HasFailure(); ++kill) {
    Run run = StartRun();
    const SyncNumbers& stored = run.stored;
    bool fresh = stored.full_sync_seq == 0 && stored.sync_seq == 1;
    bool in_full_sync = fresh || (kill < kKills / 2 && stored.full_sync_seq != 0 &&
                                  stored.full_sync_offset < kFullCount);
    int64_t first = in_full_sync ? stored.full_sync_offset + 1
                                 : std::max(stored.sync_seq, kFirstIncremental);
    int64_t last = in_full_sync ? std::min(first + kKillWindow, kFullCount) : run.until - 1;
    std::string line = JobLine(pick(first, last), in_full_sync);
    ASSERT_TRUE(run.agent->WaitForOutput(line, kWait)) << line << run.agent->OutTail();
    std::this_thread::sleep_for(milliseconds(pick(0, kMaxJitterMs)));
    run.agent->Kill();
  }
  ASSERT_FALSE(HasFailure());

  Run last = StartRun();
  auto finished = [&](const SyncNumbers& n) { return n == SyncNumbers{last.until, 0, 0}; };
  ASSERT_TRUE(WaitForNumbers(finished)) << node_.Numbers() << last.agent->OutTail();

  std::vector<int64_t> full, incremental;
  for (const AppliedRow& row : node_.Rows()) (row.second ? full : incremental).push_back(row.first);
  std::vector<int64_t> want_full(kFullCount), want_incremental(last.until - kFirstIncremental);
  std::iota(want_full.begin(), want_full.end(), 1);
  std::iota(want_incremental.begin(), want_incremental.end(), kFirstIncremental);
  EXPECT_EQ(full, want_full);
  EXPECT_EQ(incremental, want_incremental);

  // The kills met the node in both phases.
  auto resumed_full_sync = [](const SyncNumbers& n) { return n.full_sync_offset > 0; };
  auto resumed_incremental = [](const SyncNumbers& n) { return n.sync_seq > kFirstIncremental; };
  EXPECT_TRUE(std::any_of(logins_.begin(), logins_.end(), resumed_full_sync));
  EXPECT_TRUE(std::any_of(logins_.begin(), logins_.end(), resumed_incremental));
  std::string seen;
  for (const SyncNumbers& n : logins_) seen += ::testing::PrintToString(n) + " ";
  RecordProperty("logins", seen);
}

}  // namespace
}  // namespace qv
