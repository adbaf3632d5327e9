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

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "agent_process.h"
#include "master_sim.h"
#include "stream.h"
#include "torvel_stub.h"
#include "wire/package.h"

namespace qv::soak {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::SyncNumbers;

constexpr char kSkey[] = "soak-node-key";
constexpr milliseconds kLoginWait{30000};
constexpr milliseconds kDrainWait{300000};
constexpr rlim_t kFullDiskBytes = 256 * 1024;
constexpr char kFailingReplies[] =
    R"({"reload_vh":{"status":"500"},"reload_vh_access":{"status":"500"},)"
    R"("reload":{"status":"500"}})";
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

void Mismatch(const std::string& what) { ADD_FAILURE() << what; }

json Send(const json& command) { return {{"send", command}}; }

// A command with an empty body: the full synchronisation's markers.
json Bare(int op, int64_t seq) { return {{"op", op}, {"seq", seq}, {"body", json::object()}}; }

// Everything the master sends, each line sent only when the login says the
// agent still needs it: a master resuming where the agent stands.
std::vector<std::string> StreamScenario(const Stream& stream) {
  std::vector<std::string> lines;
  const int64_t end = stream.end_seq;
  json start = Send(Bare(100, kFullSyncSeq));
  start["login_full_sync"] = false;
  start["login_seq_below"] = end;
  lines.push_back(start.dump());
  json resume = Send(Bare(101, kFullSyncSeq));
  resume["login_full_sync"] = true;
  lines.push_back(resume.dump());
  for (const json& command : stream.sync) {
    json line = Send(command);
    line["resume"] = true;
    line["login_seq_below"] = end;
    lines.push_back(line.dump());
  }
  json finish = Send(Bare(102, end));
  finish["login_seq_below"] = end;
  lines.push_back(finish.dump());
  for (const json& command : stream.incremental) {
    lines.push_back(json{{"send", command}, {"from_login_seq", true}}.dump());
  }
  return lines;
}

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

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// What the commands determine: the generated files and the rows, with the
// node's own directory written as "<root>" so that two nodes compare.
struct NodeState {
  std::map<std::string, std::string> files;              // by path below the root
  std::map<std::string, std::vector<std::string>> rows;  // by table, sorted
  std::set<std::string> leftovers;  // temporary files of replacements cut short
};

// The login lines of a transcript, read incrementally: the soak's
// transcripts grow to many megabytes.
class Logins {
 public:
  explicit Logins(std::string path) : path_(std::move(path)) {}
  const std::vector<json>& Read() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t end = chunk.rfind('\n');
    if (end == std::string::npos) return logins_;
    offset_ += end + 1;
    size_t at = 0;
    while (at <= end) {
      size_t next = chunk.find('\n', at);
      std::string_view line(chunk.data() + at, next - at);
      if (line.find("\"event\":\"login\"") != std::string_view::npos) {
        logins_.push_back(json::parse(line));
      }
      at = next + 1;
    }
    return logins_;
  }

 private:
  std::string path_;
  size_t offset_ = 0;
  std::vector<json> logins_;
};

// An installation with its web-server stub, its master and its agent.
class Node {
 public:
  void Provision() {
    ASSERT_NO_FATAL_FAILURE(node_.Provision(kSkey));
    test::TorvelStubOptions options{node_.root(), true, false, "admin", "pw", "{}"};
    options.exit_after_seconds = 3600;
    stub_ = std::make_unique<test::TorvelStub>(options);
    ASSERT_TRUE(stub_->started());
  }

  // A new master playing `scenario` to every connection; the agent is
  // stopped and pointed at it.
  void Serve(std::vector<std::string> scenario) {
    StopAgent();
    test::MasterSimOptions options;
    options.scenario = std::move(scenario);
    options.skey = kSkey;
    options.accept = 100000;
    options.linger_ms = 3600000;
    options.extra_args = {"--replay-last", "1", "--record-steps", "0"};
    sim_.reset();
    sim_ = std::make_unique<test::MasterSim>(options);
    ASSERT_TRUE(sim_->started());
    logins_ = std::make_unique<Logins>(sim_->transcript_path());
    node_.extra_timings = R"(,"admin_connect":1,"admin_exchange":2)";
    node_.Configure(sim_->address(), sim_->ca_path());
  }

  void StartAgent() { agent_ = node_.Start(); }
  void StopAgent() {
    if (agent_) agent_->Kill();
    agent_.reset();
  }
  test::AgentProcess& agent() { return *agent_; }
  bool running() { return agent_ && !agent_->WaitExit(milliseconds(0)); }

  size_t LoginCount() { return logins_->Read().size(); }
  // The first login after the first `seen`; nullopt after the time-out.
  std::optional<json> WaitForLogin(size_t seen) {
    std::optional<json> login;
    test::WaitUntil(
        [&] {
          const std::vector<json>& all = logins_->Read();
          if (all.size() > seen) login = all[seen];
          return login.has_value();
        },
        kLoginWait);
    return login;
  }

  SyncNumbers Numbers() const { return node_.Numbers(); }

  // Waits until the store holds every command up to `last_seq`, no site
  // waits for its rebuild and no reload is owed, then lets a few flushes
  // pass.
  bool WaitForEnd(int64_t last_seq) {
    auto done = [&] {
      return node_.Numbers() == SyncNumbers{last_seq + 1, 0, 0} &&
             node_.Column("select vhost from pending_site").empty() &&
             node_.Column("select name from owed_reload").empty();
    };
    if (!test::WaitUntil(done, kDrainWait)) return false;
    std::this_thread::sleep_for(milliseconds(3000));
    return done();
  }

  NodeState State() const {
    NodeState state;
    for (const char* dir : {"cdn_home", "ext", "etc"}) {
      for (const auto& entry : fs::recursive_directory_iterator(node_.root() + "/" + dir)) {
        std::string path = fs::relative(entry.path(), node_.root()).string();
        bool generated = dir != std::string("etc") || path.starts_with("etc/error_");
        if (!entry.is_regular_file() || !generated) continue;
        if (path.find(".tmp") != std::string::npos) {
          state.leftovers.insert(path);
          continue;
        }
        state.files[path] = ReplaceAll(test::ReadText(entry.path()), node_.root(), "<root>");
      }
    }
    for (const char* table : {"vhost", "domain", "port", "vhost_port", "vhost_config", "vhost_info",
                              "router_config", "product_node", "black_list"}) {
      state.rows[table] = TableRows(table);
    }
    return state;
  }

  std::vector<json> Calls() const { return stub_->Calls(); }
  void SetReplies(const std::string& replies) { stub_->SetReplies(replies); }
  // The end of the agent's output, long runs of one character shortened.
  std::string OutTail() const {
    std::string tail = agent_ ? agent_->OutTail() : "";
    static const std::regex kRun("(.)\\1{40,}");
    return std::regex_replace(tail, kRun, "$1...");
  }

 private:
  std::vector<std::string> TableRows(const std::string& table) const {
    std::string row;
    for (const std::string& column :
         node_.Column("select name from pragma_table_info('" + table + "')")) {
      row += (row.empty() ? "" : " || '|' || ") + std::string("quote(") + column + ")";
    }
    std::vector<std::string> rows =
        node_.Column("select " + row + " as r from " + table + " order by r");
    for (std::string& value : rows) value = ReplaceAll(value, node_.root(), "<root>");
    return rows;
  }

  test::AgentNode node_{test::AgentPath()};
  std::unique_ptr<test::TorvelStub> stub_;
  std::unique_ptr<test::MasterSim> sim_;
  std::unique_ptr<Logins> logins_;
  std::unique_ptr<test::AgentProcess> agent_;
};

std::string Shorten(const std::string& text) {
  return text.size() > 600 ? text.substr(0, 300) + "..." + text.substr(text.size() - 200) : text;
}

void Compare(const std::string& when, const NodeState& got, const NodeState& want) {
  for (const std::string& path : got.leftovers) {
    fmt::print("soak: {}: leftover temporary file {}\n", when, path);
  }
  std::set<std::string> paths;
  for (const auto& [path, text] : got.files) paths.insert(path);
  for (const auto& [path, text] : want.files) paths.insert(path);
  for (const std::string& path : paths) {
    auto g = got.files.find(path), w = want.files.find(path);
    if (g == got.files.end() || w == want.files.end()) {
      Mismatch(fmt::format("{}: {} only in the {} run", when, path,
                           g == got.files.end() ? "reference" : "soak"));
    } else if (g->second != w->second) {
      Mismatch(fmt::format("{}: {} differs:\n--- soak\n{}\n--- reference\n{}", when, path,
                           Shorten(g->second), Shorten(w->second)));
    }
  }
  for (const auto& [table, rows] : want.rows) {
    const std::vector<std::string>& have = got.rows.at(table);
    if (have == rows) continue;
    std::vector<std::string> missing, extra;
    std::set_difference(rows.begin(), rows.end(), have.begin(), have.end(),
                        std::back_inserter(missing));
    std::set_difference(have.begin(), have.end(), rows.begin(), rows.end(),
                        std::back_inserter(extra));
    Mismatch(fmt::format("{}: table {}: {} rows missing (first: {}), {} rows extra (first: {})",
                         when, table, missing.size(), missing.empty() ? "" : Shorten(missing[0]),
                         extra.size(), extra.empty() ? "" : Shorten(extra[0])));
  }
}

// --- the reference ---------------------------------------------------------------

// The seq of the last command streamed while the agent is killed.
int64_t KillsEnd(const Stream& stream) {
  return stream.end_seq + static_cast<int64_t>(stream.incremental.size()) - 1;
}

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
