#pragma once
// What the soak and the power-cut harness share: the master's scenario of a
// stream, an installation with its web-server stub, master and agent, and the
// state that the commands determine, compared with a reference run.

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent_process.h"
#include "master_sim.h"
#include "stream.h"
#include "torvel_stub.h"

namespace qv::soak {

inline constexpr std::chrono::milliseconds kLoginWait{30000};
inline constexpr std::chrono::milliseconds kDrainWait{300000};

// A web server that refuses every reload.
inline constexpr char kFailingReplies[] =
    R"({"reload_vh":{"status":"500"},"reload_vh_access":{"status":"500"},)"
    R"("reload":{"status":"500"}})";

// Adds a test failure: the soak's and the harness's mismatches are counted
// from those.
void Mismatch(const std::string& what);

// Everything the master sends up to the last incremental command, each line
// sent only when the login says the agent still needs it: a master resuming
// where the agent stands.
std::vector<std::string> StreamScenario(const Stream& stream);

// The seq of the last command of StreamScenario.
int64_t KillsEnd(const Stream& stream);

// What the commands determine: the generated files and the rows, with the
// node's own directory written as "<root>" so that two nodes compare.
struct NodeState {
  std::map<std::string, std::string> files;              // by path below the root
  std::map<std::string, std::vector<std::string>> rows;  // by table, sorted
  std::set<std::string> leftovers;  // temporary files of replacements cut short
};
nlohmann::json ToJson(const NodeState& state);
NodeState NodeStateFromJson(const nlohmann::json& json);

// A mismatch for every file and table of `got` that differs from `want`.
void Compare(const std::string& when, const NodeState& got, const NodeState& want);

// The login lines of a transcript, read incrementally: the soak's
// transcripts grow to many megabytes.
class Logins {
 public:
  explicit Logins(std::string path) : path_(std::move(path)) {}
  const std::vector<nlohmann::json>& Read();

 private:
  std::string path_;
  size_t offset_ = 0;
  std::vector<nlohmann::json> logins_;
};

// An installation with its web-server stub, its master and its agent.
class Node {
 public:
  Node();
  // The installation at `root`, kept, taken up again when it exists.
  explicit Node(const std::string& root);

  const std::string& root() const { return node_.root(); }
  void Provision();
  void StartStub(const std::string& replies = "{}");

  // A new master playing `scenario` to every connection; the agent is
  // stopped and pointed at it.
  void Serve(std::vector<std::string> scenario);

  void StartAgent() { agent_ = node_.Start(); }
  void StopAgent();
  test::AgentProcess& agent() { return *agent_; }
  bool running();

  size_t LoginCount() { return logins_->Read().size(); }
  // The first login after the first `seen`; nullopt after the time-out.
  std::optional<nlohmann::json> WaitForLogin(size_t seen);

  test::SyncNumbers Numbers() const { return node_.Numbers(); }
  std::vector<std::string> Column(const std::string& sql) const { return node_.Column(sql); }

  // Waits until the store holds every command up to `last_seq`, no site
  // waits for its rebuild and no reload is owed, then lets a few flushes
  // pass.
  bool WaitForEnd(int64_t last_seq);

  NodeState State() const;

  std::vector<nlohmann::json> Calls() const { return stub_->Calls(); }
  void SetReplies(const std::string& replies) { stub_->SetReplies(replies); }
  // The end of the agent's output, long runs of one character shortened.
  std::string OutTail() const;

 private:
  std::vector<std::string> TableRows(const std::string& table) const;

  test::AgentNode node_;
  std::unique_ptr<test::TorvelStub> stub_;
  std::unique_ptr<test::MasterSim> sim_;
  std::unique_ptr<Logins> logins_;
  std::unique_ptr<test::AgentProcess> agent_;
};

}  // namespace qv::soak
