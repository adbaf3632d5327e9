/*
 * Runs one agent against a simulated master and web server, then captures the state it ends in and
 * compares it with another run's. A stream becomes script lines with conditions on the agent's
 * login, so that an agent killed midway can be resumed. A node needs its web-server stub first,
 * then Serve, then StartAgent: Serve creates the transcript reader that every login wait uses and
 * writes the configuration the agent starts with. Completion is judged from the agent's own store,
 * and only then is a captured state worth comparing.
 */
#include "node.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

namespace qv::soak {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using test::SyncNumbers;

// Provision gives this key to the installation and Serve gives it to the master; the two must
// agree.
constexpr char kSkey[] = "soak-node-key";

json Send(const json& command) { return {{"send", command}}; }

// A command with an empty body: the full synchronisation's markers.
json Bare(int op, int64_t seq) { return {{"op", op}, {"seq", seq}, {"body", json::object()}}; }

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, since an empty string matches everywhere and the loop
// would not end.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string Shorten(const std::string& text) {
  return text.size() > 600 ? text.substr(0, 300) + "..." + text.substr(text.size() - 200) : text;
}

}  // namespace

void Mismatch(const std::string& what) { ADD_FAILURE() << what; }

// Everything the master sends, each line sent only when the login says the
// agent still needs it: a master resuming where the agent stands.
std::vector<std::string> StreamScenario(const Stream& stream) {
  std::vector<std::string> lines;
  const int64_t end = stream.end_seq;
  // The start and resume markers have opposite login_full_sync conditions, so a login gets at most
  // one of them: a start when no full synchronisation is under way, a resume when one is.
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

// The seq of the last command streamed while the agent is killed.
int64_t KillsEnd(const Stream& stream) {
  // Takes the incremental commands to be numbered without gaps from end_seq itself: with end_seq
  // 500 and 10 commands the last is 509.
  return stream.end_seq + static_cast<int64_t>(stream.incremental.size()) - 1;
}

void Compare(const std::string& when, const NodeState& got, const NodeState& want) {
  // Leftovers are printed but are no mismatch, as a kill in the middle of a replacement may leave
  // one.
  for (const std::string& path : got.leftovers) {
    fmt::print("soak: {}: leftover temporary file {}\n", when, path);
  }
  // The union of both sides' paths, so that a file present in only one run is found too.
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
    // at() throws for an absent table; State fills both sides from the same fixed list.
    const std::vector<std::string>& have = got.rows.at(table);
    if (have == rows) continue;
    std::vector<std::string> missing, extra;
    // set_difference relies on sorted rows and pairs duplicates one for one: a row held twice in
    // `want` and once in `got` counts as one missing.
    std::set_difference(rows.begin(), rows.end(), have.begin(), have.end(),
                        std::back_inserter(missing));
    std::set_difference(have.begin(), have.end(), rows.begin(), rows.end(),
                        std::back_inserter(extra));
    Mismatch(fmt::format("{}: table {}: {} rows missing (first: {}), {} rows extra (first: {})",
                         when, table, missing.size(), missing.empty() ? "" : Shorten(missing[0]),
                         extra.size(), extra.empty() ? "" : Shorten(extra[0])));
  }
}

json ToJson(const NodeState& state) {
  return {{"files", state.files}, {"rows", state.rows}, {"leftovers", state.leftovers}};
}

NodeState NodeStateFromJson(const json& json) {
  NodeState state;
  json.at("files").get_to(state.files);
  json.at("rows").get_to(state.rows);
  json.at("leftovers").get_to(state.leftovers);
  return state;
}

// --- Logins ----------------------------------------------------------------------

const std::vector<json>& Logins::Read() {
  // The file is reopened on each call and read from the first byte not yet consumed.
  std::ifstream in(path_, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset_));
  std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only whole lines are consumed. If the chunk is "a\nbc", offset_ advances by 2 and "bc" is read
  // again once its newline has arrived.
  size_t end = chunk.rfind('\n');
  if (end == std::string::npos) return logins_;
  offset_ += end + 1;
  size_t at = 0;
  while (at <= end) {
    size_t next = chunk.find('\n', at);
    std::string_view line(chunk.data() + at, next - at);
    // A plain text search spares parsing the other lines; it depends on the transcript having no
    // space after the colon.
    if (line.find("\"event\":\"login\"") != std::string_view::npos) {
      logins_.push_back(json::parse(line));
    }
    at = next + 1;
  }
  return logins_;
}

// --- Node ------------------------------------------------------------------------

Node::Node() : node_(test::AgentPath()) {}

Node::Node(const std::string& root) : node_(test::AgentPath(), root) {}

void Node::Provision() {
  ASSERT_NO_FATAL_FAILURE(node_.Provision(kSkey));
  ASSERT_NO_FATAL_FAILURE(StartStub());
}

void Node::StartStub(const std::string& replies) {
  test::TorvelStubOptions options{node_.root(), true, false, "admin", "pw", replies};
  options.exit_after_seconds = 3600;
  stub_ = std::make_unique<test::TorvelStub>(options);
  ASSERT_TRUE(stub_->started());
}

void Node::Serve(std::vector<std::string> scenario) {
  StopAgent();
  test::MasterSimOptions options;
  options.scenario = std::move(scenario);
  options.skey = kSkey;
  options.accept = 100000;
  options.linger_ms = 3600000;
  options.extra_args = {"--replay-last", "1", "--record-steps", "0"};
  // The old master is destroyed before the new one is built; assignment alone would have both
  // alive for a moment.
  sim_.reset();
  sim_ = std::make_unique<test::MasterSim>(options);
  ASSERT_TRUE(sim_->started());
  // A new transcript starts its count at zero, so login counts taken before Serve no longer apply.
  logins_ = std::make_unique<Logins>(sim_->transcript_path());
  node_.extra_timings = R"(,"admin_connect":1,"admin_exchange":2)";
  node_.Configure(sim_->address(), sim_->ca_path());
}

void Node::StopAgent() {
  if (agent_) agent_->Kill();
  agent_.reset();
}

bool Node::running() { return agent_ && !agent_->WaitExit(milliseconds(0)); }

std::optional<json> Node::WaitForLogin(size_t seen) {
  std::optional<json> login;
  test::WaitUntil(
      [&] {
        // `seen` is also the index of the wanted login: take LoginCount() before a restart and
        // pass it here. The entry is copied because a later Read may move the vector's elements.
        const std::vector<json>& all = logins_->Read();
        if (all.size() > seen) login = all[seen];
        return login.has_value();
      },
      kLoginWait);
  return login;
}

bool Node::WaitForEnd(int64_t last_seq) {
  auto done = [&] {
    // The store keeps the next seq it expects, so after 509 it must hold 510; the two zeros mean
    // no full synchronisation is under way.
    return node_.Numbers() == SyncNumbers{last_seq + 1, 0, 0} &&
           node_.Column("select vhost from pending_site").empty() &&
           node_.Column("select name from owed_reload").empty();
  };
  if (!test::WaitUntil(done, kDrainWait)) return false;
  std::this_thread::sleep_for(milliseconds(3000));
  // Checked again after the pause, so a state that held only for a moment is not taken for the
  // end.
  return done();
}

NodeState Node::State() const {
  NodeState state;
  for (const char* dir : {"cdn_home", "ext", "etc"}) {
    for (const auto& entry : fs::recursive_directory_iterator(node_.root() + "/" + dir)) {
      std::string path = fs::relative(entry.path(), node_.root()).string();
      // Of etc only the error_ files count; the store and other files there belong to the node
      // itself.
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

std::string Node::OutTail() const {
  std::string tail = agent_ ? agent_->OutTail() : "";
  // Matches a character followed by at least 40 copies of itself, so 50 dashes become "-...".
  static const std::regex kRun("(.)\\1{40,}");
  return std::regex_replace(tail, kRun, "$1...");
}

std::vector<std::string> Node::TableRows(const std::string& table) const {
  std::string row;
  for (const std::string& column :
       node_.Column("select name from pragma_table_info('" + table + "')")) {
    // Joins all columns into one text per row. quote() keeps NULL apart from the text 'NULL', and
    // without it a single NULL would turn the whole concatenation into NULL.
    row += (row.empty() ? "" : " || '|' || ") + std::string("quote(") + column + ")";
  }
  std::vector<std::string> rows =
      node_.Column("select " + row + " as r from " + table + " order by r");
  for (std::string& value : rows) value = ReplaceAll(value, node_.root(), "<root>");
  return rows;
}

}  // namespace qv::soak
