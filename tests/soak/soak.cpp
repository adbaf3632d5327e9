// The crash and fault soak: the real agent, master-sim over TLS and
// torvel-stub. The agent is killed at random moments while the master
// streams a full synchronisation and incremental commands, then meets a web
// server that refuses reloads, a master that closes in the middle of a
// package, a web server that hangs and a full disk. At the end its store
// and files must equal those of a run of the same stream without any of
// that.
//
//   soak [--kills N] [--seed N] [--sites N] [--commands N] [--max-delay-ms N]

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "node.h"
#include "wire/package.h"

namespace qv::soak {
namespace {

using std::chrono::milliseconds;
using test::SyncNumbers;

constexpr rlim_t kFullDiskBytes = 256 * 1024;
// A web server that takes every admin call and answers nothing.
constexpr char kHangingReplies[] = R"({"*":{"hang":true}})";

struct Options {
  int kills = 120;
  uint32_t seed = 1;
  int sites = 300;
  int commands = 3000;
  int max_delay_ms = 1500;
};
Options g_options;

struct Tally {
  int kills = 0;
  int mismatches = 0;  // every failure the run reported
  size_t commands = 0;
};
Tally g_tally;

class CountFailures : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (result.failed()) ++g_tally.mismatches;
  }
};

// The bytes of `command` on the wire.
std::string Encode(const json& command) {
  struct Sink : ByteStream {
    std::string bytes;
    Result<size_t> Read(char*, size_t) override { return size_t{0}; }
    Result<size_t> Write(const char* buf, size_t len) override {
      bytes.append(buf, len);
      return len;
    }
  } sink;
  wire::Package pkg{static_cast<uint16_t>(command["op"].get<int>()), command["seq"].get<int64_t>(),
                    command["body"].dump()};
  if (Status s = wire::WritePackage(sink, pkg, false); !s.ok()) ADD_FAILURE() << s.message();
  return sink.bytes;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

void AddCommands(std::vector<std::string>& lines, const std::vector<json>& commands, int conn) {
  for (const json& command : commands) {
    lines.push_back(json{{"send", command}, {"from_login_seq", true}, {"conn", conn}}.dump());
  }
}

// The fault part. With `faults` the first connection sends the failing part
// and half of the next package, then closes; the second connection (and every
// later one) sends everything from the login's number on, pausing before the
// part meant for the full disk.
std::vector<std::string> FaultScenario(const Stream& stream, bool faults) {
  std::vector<std::string> lines;
  int conn = 1;
  if (faults) {
    AddCommands(lines, stream.failing, conn);
    lines.push_back(json{{"sleep_ms", 3000}, {"conn", conn}}.dump());
    std::string half = Encode(stream.steady.front());
    half.resize(half.size() / 2);
    lines.push_back(json{{"raw", Hex(half)}, {"conn", conn}}.dump());
    lines.push_back(json{{"close", true}, {"conn", conn}}.dump());
    conn = 2;
  }
  AddCommands(lines, stream.failing, conn);
  AddCommands(lines, stream.steady, conn);
  lines.push_back(json{{"sleep_ms", 15000}, {"conn", conn}}.dump());
  AddCommands(lines, stream.big, conn);
  return lines;
}

// --- the reference ---------------------------------------------------------------

struct Reference {
  NodeState after_kills, after_faults;
};

// The agent's lines that tell why a connection ended.
std::string ConnectionEnds(const std::string& out) {
  std::string why;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    for (const char* cause : {"Do job error", "null package", "connect websock failed"}) {
      if (line.find(cause) != std::string::npos) why += line.substr(0, 300) + "\n";
    }
  }
  return why;
}

void RunReference(const Stream& stream, Reference& out) {
  Node node;
  ASSERT_NO_FATAL_FAILURE(node.Provision());
  ASSERT_NO_FATAL_FAILURE(node.Serve(StreamScenario(stream)));
  auto expect_clean = [&] {
    if (node.agent().Out().find("Do job error") != std::string::npos) {
      Mismatch("the reference run refused a command: " + node.OutTail());
    }
    if (node.LoginCount() != 1) {
      Mismatch("the reference run reconnected: " + ConnectionEnds(node.agent().Out()));
    }
  };
  node.StartAgent();
  ASSERT_TRUE(node.WaitForEnd(KillsEnd(stream))) << node.OutTail();
  out.after_kills = node.State();
  expect_clean();
  ASSERT_NO_FATAL_FAILURE(node.Serve(FaultScenario(stream, false)));
  node.StartAgent();
  ASSERT_TRUE(node.WaitForEnd(stream.last_seq())) << node.OutTail();
  out.after_faults = node.State();
  expect_clean();
}

// --- kills -----------------------------------------------------------------------

void KillRepeatedly(Node& node, const Stream& stream, std::mt19937& rng) {
  ASSERT_NO_FATAL_FAILURE(node.Serve(StreamScenario(stream)));
  std::uniform_int_distribution<int> delay(0, g_options.max_delay_ms);
  for (int round = 0; round < g_options.kills; ++round) {
    SyncNumbers committed = node.Numbers();
    size_t seen = node.LoginCount();
    node.StartAgent();
    std::optional<json> login = node.WaitForLogin(seen);
    if (!login) {
      Mismatch(fmt::format("restart {}: no login: {}", round, node.OutTail()));
      return;
    }
    if (test::LoginNumbers(*login) != committed) {
      std::ostringstream text;
      text << "restart " << round << ": login " << test::LoginNumbers(*login) << ", committed "
           << committed;
      Mismatch(text.str());
    }
    std::this_thread::sleep_for(milliseconds(delay(rng)));
    node.StopAgent();
    ++g_tally.kills;
  }
  // The last run goes to the end of the stream.
  node.StartAgent();
  if (!node.WaitForEnd(KillsEnd(stream)))
    Mismatch("after the kills the stream never ended: " + node.OutTail());
}

// --- faults ----------------------------------------------------------------------

// Only the soft limit: raising it again needs no privilege.
void SetFileSizeLimit(pid_t pid, rlim_t bytes) {
  struct rlimit limit = {bytes, RLIM_INFINITY};
  if (::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) != 0) {
    ADD_FAILURE() << "prlimit: " << std::strerror(errno);
  }
}

// Every site of `sites` that exists at the end, and the node group when
// `node_group`, reloaded by a call recorded after the first `from` calls.
void ExpectReloadedAfter(const std::vector<json>& calls, size_t from,
                         const std::set<std::string>& sites, const NodeState& end) {
  std::set<std::string> reloaded;
  bool all_sites = false, node_group = false;
  for (size_t i = from; i < calls.size(); ++i) {
    const json& call = calls[i];
    std::string op = call.value("whm_call", "");
    if (op == "reload") node_group = true;
    if (op == "reload_vh" && call["params"].value("name", "").empty()) all_sites = true;
    if (op == "reload_vh") reloaded.insert(call["params"].value("name", ""));
    if (op == "reload_vh_access") reloaded.insert(call["params"].value("vh", ""));
  }
  bool lost = !node_group;
  if (!node_group) Mismatch("the refused reload of the node group was never retried");
  for (const std::string& site : sites) {
    bool exists = end.files.count("cdn_home/" + site + ".access.xml") > 0;
    if (exists && !all_sites && !reloaded.count(site)) {
      Mismatch("the refused reload of " + site + " was never retried");
      lost = true;
    }
  }
  for (size_t i = 0; lost && i < calls.size(); ++i) {
    fmt::print("soak: web server call {}{}: {} {}\n", i, i < from ? " (before the recovery)" : "",
               calls[i].value("whm_call", ""), calls[i]["params"].dump());
  }
}

// While the disk is full every file is either as it was or as it ends up:
// never cut short.
void ExpectWholeFiles(const NodeState& before, const NodeState& during, const NodeState& end) {
  for (const auto& [path, text] : during.files) {
    auto was = before.files.find(path), will = end.files.find(path);
    bool old = was != before.files.end() && was->second == text;
    bool final = will != end.files.end() && will->second == text;
    if (!old && !final) Mismatch("with the disk full, " + path + " holds neither version");
  }
}

void RunFaults(Node& node, const Stream& stream, const NodeState& reference) {
  node.SetReplies(kFailingReplies);
  ASSERT_NO_FATAL_FAILURE(node.Serve(FaultScenario(stream, true)));
  node.StartAgent();
  // The first connection ends in the middle of a package; the agent comes
  // back with the number of the command it did not get.
  std::optional<json> second = node.WaitForLogin(1);
  if (!second) return Mismatch("no login after the half package: " + node.OutTail());
  const int64_t after_failing =
      stream.end_seq + static_cast<int64_t>(stream.incremental.size() + stream.failing.size());
  if (test::LoginNumbers(*second).sync_seq != after_failing) {
    Mismatch(fmt::format("after the half package the login says {}, not {}",
                         test::LoginNumbers(*second).sync_seq, after_failing));
  }
  // The web server hangs while the next part is applied: every command is
  // still applied, and every reload owed is made once it answers again.
  node.SetReplies(kHangingReplies);
  const size_t logins_while_hung = node.LoginCount();

  // Full disk for the last part: it arrives after the master's pause.
  const int64_t before_big = after_failing + static_cast<int64_t>(stream.steady.size());
  if (!test::WaitUntil([&] { return node.Numbers().sync_seq >= before_big; }, kDrainWait)) {
    return Mismatch("the commands before the full disk were not applied: " + node.OutTail());
  }
  if (node.LoginCount() != logins_while_hung) {
    Mismatch("the connection dropped while the web server hung: " + node.OutTail());
  }
  const size_t recovered_at = node.Calls().size();
  node.SetReplies("{}");
  // The master's pause gives the driver time to fill the disk first.
  if (node.Numbers().sync_seq > before_big) {
    return Mismatch("the part for the full disk arrived before the disk was full: not tested");
  }
  NodeState before = node.State();
  size_t logins = node.LoginCount();
  SetFileSizeLimit(node.agent().pid(), kFullDiskBytes);
  bool refused = test::WaitUntil([&] { return node.LoginCount() > logins || !node.running(); },
                                 milliseconds(30000));
  if (!refused) Mismatch("the agent went on as if the disk were not full");
  NodeState during = node.State();
  if (node.running()) {
    SetFileSizeLimit(node.agent().pid(), RLIM_INFINITY);
  } else {
    node.StartAgent();  // the supervisor's part
  }
  if (!node.WaitForEnd(stream.last_seq())) {
    return Mismatch("after the disk had space again the stream never ended: " + node.OutTail());
  }
  NodeState end = node.State();
  ExpectWholeFiles(before, during, reference);
  ExpectReloadedAfter(node.Calls(), recovered_at, stream.failing_sites, end);
}

TEST(Soak, KillsAndFaultsLeaveTheNodeAsAnUninterruptedRun) {
  Stream stream = MakeStream(g_options.seed, g_options.sites, g_options.commands);
  g_tally.commands = stream.size();
  Reference reference;
  ASSERT_NO_FATAL_FAILURE(RunReference(stream, reference));
  fmt::print("soak: reference run done ({} commands)\n", stream.size());

  std::mt19937 rng(g_options.seed);
  Node node;
  ASSERT_NO_FATAL_FAILURE(node.Provision());
  ASSERT_NO_FATAL_FAILURE(KillRepeatedly(node, stream, rng));
  Compare("after the kills", node.State(), reference.after_kills);
  fmt::print("soak: {} kills done\n", g_tally.kills);
  ASSERT_NO_FATAL_FAILURE(RunFaults(node, stream, reference.after_faults));
  Compare("after the faults", node.State(), reference.after_faults);
}

bool ParseOptions(int argc, char** argv) {
  std::map<std::string, int*> ints = {{"--kills", &g_options.kills},
                                      {"--sites", &g_options.sites},
                                      {"--commands", &g_options.commands},
                                      {"--max-delay-ms", &g_options.max_delay_ms}};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (name == "--seed") {
      g_options.seed = static_cast<uint32_t>(value);
    } else if (ints.count(name) && value >= 0) {
      *ints[name] = value;
    } else {
      return false;
    }
  }
  return argc % 2 == 1;
}

}  // namespace
}  // namespace qv::soak

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!qv::soak::ParseOptions(argc, argv)) {
    std::fputs("usage: soak [--kills N] [--seed N] [--sites N] [--commands N] [--max-delay-ms N]\n",
               stderr);
    return 2;
  }
  // A file grown past the soak's size limit must fail with EFBIG, as on a
  // full disk, not kill the agent; children inherit the ignored signal.
  ::signal(SIGXFSZ, SIG_IGN);
  ::testing::UnitTest::GetInstance()->listeners().Append(new qv::soak::CountFailures);
  int failed = RUN_ALL_TESTS();
  const auto& t = qv::soak::g_tally;
  fmt::print("soak: {} kills, {} commands, {} mismatches\n", t.kills, t.commands, t.mismatches);
  return failed || t.mismatches ? 1 : 0;
}
