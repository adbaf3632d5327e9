// The power-cut harness's program (scripts/powercut.sh). On the host,
// `reference` plays the stream without interruption and saves the state it
// ends in. In the guest, `boot` runs once per boot of the machine whose power
// the host cuts: it checks what the last cut left on the data disk (the store
// readable, no file partly written, no commit undone), then serves the stream
// from where the store stands and, when no cut comes, compares the end with
// the reference.
//
//   powercut reference --state FILE [stream options]
//   powercut boot --root DIR --out DIR --reference FILE --boot N
//                 [--refuse-ms N] [stream options]
//   stream options: --seed N --sites N --commands N

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <thread>

#include "node.h"
#include "store/db.h"

namespace qv::soak {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::SyncNumbers;

struct Options {
  std::string mode, state, root, out, reference;
  int boot = 0;
  int refuse_ms = 0;
  uint32_t seed = 1;
  int sites = 150;
  int commands = 600;
};
Options g_options;

std::vector<std::string> g_failures;

class CollectFailures : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (result.failed()) g_failures.push_back(result.message());
  }
};

Stream TheStream() { return MakeStream(g_options.seed, g_options.sites, g_options.commands); }

// How far the store is in the stream, as one growing number: 0 before the
// full synchronisation, its offset while it runs, then above every offset
// the last incremental seq applied.
int64_t Progress(const SyncNumbers& n) {
  constexpr int64_t kIncremental = 1'000'000;
  if (n.full_sync_seq) return n.full_sync_offset;
  return n.sync_seq > 1 ? kIncremental + n.sync_seq - 1 : 0;
}

// Appends a line to a file of the host's share; each write reaches the host
// before it returns, so a cut never loses a line already written.
void AppendLine(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::string text = line + "\n";
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ADD_FAILURE() << "cannot append to " << path;
  }
  if (fd >= 0) ::close(fd);
}

// --- the checks after a cut ------------------------------------------------------

std::vector<std::string> Column(Db& db, const std::string& sql) {
  std::vector<std::string> values;
  auto rows = db.Query(sql);
  while (rows.ok() && rows->Next()) {
    std::string value;
    if (rows->Scan(value).ok()) values.push_back(value);
  }
  if (!rows.ok()) values.push_back("error: " + rows.status().message());
  return values;
}

// "ok", or what is wrong with the store. Opening it rolls a hot journal
// back, as the agent's own first open would.
std::string StoreIntegrity(const std::string& path) {
  Result<std::unique_ptr<Db>> db = Db::OpenFile(path);
  if (!db.ok()) return "cannot open: " + db.status().message();
  std::vector<std::string> result = Column(**db, "pragma integrity_check");
  std::string text;
  for (const std::string& line : result) text += (text.empty() ? "" : "; ") + line;
  return text;
}

// Every certificate and key text of `value`, a command's body or a part of
// it (items carry theirs in JSON text).
void CollectPems(const json& value, std::set<std::string>& pems) {
  if (value.is_structured()) {
    for (const json& member : value) CollectPems(member, pems);
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.starts_with("-----BEGIN")) pems.insert(text);
    if (text.starts_with("{")) CollectPems(json::parse(text, nullptr, false), pems);
  }
}

std::set<std::string> StreamPems(const Stream& stream) {
  std::set<std::string> pems;
  for (const auto* part : {&stream.sync, &stream.incremental}) {
    for (const json& command : *part) CollectPems(command["body"], pems);
  }
  return pems;
}

// The one line between a PEM text's markers.
std::string PemBody(const std::string& text) {
  size_t start = text.find('\n') + 1;
  return text.substr(start, text.find('\n', start) - start);
}

struct FileFaults {
  std::vector<std::string> partial;  // no whole write could have left them
  std::vector<std::string> split;    // whole files, but not of one pair
};

// A certificate whose key is missing or of another pair: each file whole,
// the pair's two replacements not both on the disk.
std::string SplitPair(const std::string& crt) {
  std::string key = crt.substr(0, crt.size() - 3) + "key";
  if (!fs::exists(key)) return "no key beside it";
  std::string crt_body = PemBody(test::ReadText(crt)), key_body = PemBody(test::ReadText(key));
  return crt_body == key_body ? "" : "certificate " + crt_body + " beside key " + key_body;
}

// The generated files as a cut left them: an XML file that does not parse,
// or a certificate or key that is not one the master sent, is partly written.
FileFaults CheckFiles(const std::string& root, const std::set<std::string>& pems) {
  FileFaults faults;
  for (const char* dir : {"cdn_home", "ext", "etc"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root + "/" + dir)) {
      std::string path = entry.path().string(), name = entry.path().filename().string();
      if (!entry.is_regular_file() || name.find(".tmp") != std::string::npos) continue;
      if (name.ends_with(".xml")) {
        pugi::xml_document doc;
        pugi::xml_parse_result parsed = doc.load_file(path.c_str());
        if (!parsed) faults.partial.push_back(fmt::format("{}: {}", path, parsed.description()));
      }
      bool crt = name.ends_with(".server.crt"), key = name.ends_with(".server.key");
      if ((crt || key) && !pems.contains(test::ReadText(path))) {
        faults.partial.push_back(
            fmt::format("{}: not a text the master sent ({} bytes)", path, fs::file_size(path)));
      } else if (crt && !SplitPair(path).empty()) {
        faults.split.push_back(fmt::format("{}: {}", path, SplitPair(path)));
      }
      if (key && !fs::exists(path.substr(0, path.size() - 3) + "crt")) {
        faults.split.push_back(fmt::format("{}: no certificate beside it", path));
      }
    }
  }
  return faults;
}

// What was under way when the power went, from the store the cut left.
std::vector<std::string> Phases(Db& db, const SyncNumbers& n) {
  std::vector<std::string> phases;
  if (n.full_sync_seq) phases.push_back("full synchronisation");
  if (!Column(db, "select value from setting where name = 'rebuild_node' and value = '1'")
           .empty()) {
    phases.push_back("rebuild of every site");
  }
  if (!Column(db, "select vhost from pending_site").empty()) phases.push_back("delayed rebuilds");
  if (!Column(db, "select name from owed_reload").empty()) phases.push_back("owed reloads");
  if (!n.full_sync_seq && n.sync_seq > 1) phases.push_back("incremental commands");
  return phases;
}

SyncNumbers NumbersOf(Db& db) {
  auto value = [&](const char* name) {
    std::vector<std::string> v =
        Column(db, fmt::format("select value from setting where name = '{}'", name));
    return v.empty() || v[0].starts_with("error") ? int64_t{0} : std::stoll(v[0]);
  };
  return {value("sync_seq"), value("full_sync_seq"), value("full_sync_offset")};
}

// Checks the disk as the cut left it; false when the store is unreadable.
// The progress it finds is compared with what a reader saw committed before
// the cut (the file "seen") by scripts/powercut_summary.py.
bool CheckAfterCut() {
  std::string db_path = g_options.root + "/etc/vhs.db";
  json check = {{"boot", g_options.boot}, {"integrity", StoreIntegrity(db_path)}};
  FileFaults faults = CheckFiles(g_options.root, StreamPems(TheStream()));
  check["partial"] = faults.partial;
  check["split_pairs"] = faults.split;
  bool readable = check["integrity"] == "ok";
  if (readable) {
    std::unique_ptr<Db> db = std::move(Db::OpenFile(db_path)).value();
    SyncNumbers n = NumbersOf(*db);
    check["progress"] = Progress(n);
    check["phases"] = Phases(*db, n);
  }
  AppendLine(g_options.out + "/checks", check.dump());
  return readable;
}

// --- the run of one boot ---------------------------------------------------------

// Records every progress that a reader of the store sees committed.
class Observer {
 public:
  explicit Observer(Node& node) : node_(node), thread_([this] { Run(); }) {}
  ~Observer() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run() {
    for (int64_t last = -1; !stop_; std::this_thread::sleep_for(milliseconds(100))) {
      int64_t progress = Progress(node_.Numbers());
      if (progress <= last) continue;
      last = progress;
      AppendLine(g_options.out + "/seen", fmt::format("{} {}", g_options.boot, progress));
    }
  }

  Node& node_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

NodeState ReadReference() {
  std::ifstream in(g_options.reference);
  return NodeStateFromJson(json::parse(in));
}

void Boot() {
  const bool fresh = !fs::exists(g_options.root + "/provisioned");
  if (!fresh && !CheckAfterCut()) return;
  if (fresh) fs::remove_all(g_options.root);
  Node node(g_options.root);
  if (fresh) {
    ASSERT_NO_FATAL_FAILURE(node.Provision());
    ::sync();
    test::WriteText(g_options.root + "/provisioned", "");
    ::sync();
    node.SetReplies(g_options.refuse_ms ? kFailingReplies : "{}");
  } else {
    ASSERT_NO_FATAL_FAILURE(node.StartStub(g_options.refuse_ms ? kFailingReplies : "{}"));
  }
  const Stream stream = TheStream();
  ASSERT_NO_FATAL_FAILURE(node.Serve(StreamScenario(stream)));
  node.StartAgent();
  Observer observer(node);
  AppendLine(g_options.out + "/running", std::to_string(g_options.boot));
  if (g_options.refuse_ms) {
    std::this_thread::sleep_for(milliseconds(g_options.refuse_ms));
    node.SetReplies("{}");
  }
  if (!node.WaitForEnd(KillsEnd(stream))) {
    return Mismatch("the stream never ended: " + node.OutTail());
  }
  Compare("at the end", node.State(), ReadReference());
}

void Reference() {
  const Stream stream = TheStream();
  Node node;
  ASSERT_NO_FATAL_FAILURE(node.Provision());
  ASSERT_NO_FATAL_FAILURE(node.Serve(StreamScenario(stream)));
  node.StartAgent();
  ASSERT_TRUE(node.WaitForEnd(KillsEnd(stream))) << node.OutTail();
  if (node.LoginCount() != 1) Mismatch("the reference run reconnected: " + node.OutTail());
  std::ofstream(g_options.state) << ToJson(node.State()).dump();
}

TEST(PowerCut, Run) {
  if (g_options.mode == "reference") return Reference();
  Boot();
  json end = {{"boot", g_options.boot}, {"failures", g_failures}};
  AppendLine(g_options.out + "/end", end.dump());
}

bool ParseOptions(int argc, char** argv) {
  if (argc < 2) return false;
  g_options.mode = argv[1];
  std::map<std::string, std::string*> texts = {{"--state", &g_options.state},
                                               {"--root", &g_options.root},
                                               {"--out", &g_options.out},
                                               {"--reference", &g_options.reference}};
  std::map<std::string, int*> ints = {{"--boot", &g_options.boot},
                                      {"--refuse-ms", &g_options.refuse_ms},
                                      {"--sites", &g_options.sites},
                                      {"--commands", &g_options.commands}};
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--seed") {
      g_options.seed = static_cast<uint32_t>(std::stoul(value));
    } else if (texts.count(name)) {
      *texts[name] = value;
    } else if (ints.count(name) && std::stoi(value) >= 0) {
      *ints[name] = std::stoi(value);
    } else {
      return false;
    }
  }
  bool boot_ready =
      !g_options.root.empty() && !g_options.out.empty() && !g_options.reference.empty();
  bool ready = g_options.mode == "reference" ? !g_options.state.empty()
                                             : g_options.mode == "boot" && boot_ready;
  return argc % 2 == 0 && ready;
}

}  // namespace
}  // namespace qv::soak

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!qv::soak::ParseOptions(argc, argv)) {
    std::fputs(
        "usage: powercut reference --state FILE [--seed N --sites N --commands N]\n"
        "       powercut boot --root DIR --out DIR --reference FILE --boot N [--refuse-ms N]\n"
        "                     [--seed N --sites N --commands N]\n",
        stderr);
    return 2;
  }
  ::testing::UnitTest::GetInstance()->listeners().Append(new qv::soak::CollectFailures);
  return RUN_ALL_TESTS();
}
