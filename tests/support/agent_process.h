#pragma once
// The agent run for end-to-end tests: AgentProcess is one background run of
// a program with its output captured in files (so it never blocks on a full
// pipe), killed at destruction; AgentNode is an installation tree holding the
// agent, its configuration and its database.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace qv::test {

class AgentProcess {
 public:
  // Starts `program` with `args` in `cwd`, with this process's environment
  // and the "NAME=value" entries of `env`; a failed start adds a test
  // failure.
  AgentProcess(const std::string& program, const std::vector<std::string>& args,
               const std::string& cwd, const std::vector<std::string>& env = {});
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Sends SIGKILL (unless the child has ended) and reaps the child.
  void Kill();
  // Waits for the child to end; its exit status (-1 after a signal), or
  // nullopt when it is still running after `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // Polls standard output until it contains `text`; false on time-out.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

  // The child's process id (-1 when it could not be started).
  pid_t pid() const { return pid_; }
  std::string Out() const;
  std::string Err() const;
  // The end of standard output, for failure messages.
  std::string OutTail() const;

 private:
  ScopedTempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// The three sequence numbers that a login carries.
struct SyncNumbers {
  int64_t sync_seq = 0;
  int64_t full_sync_seq = 0;
  int64_t full_sync_offset = 0;
  bool operator==(const SyncNumbers&) const = default;
};
std::ostream& operator<<(std::ostream& out, const SyncNumbers& numbers);

// The numbers of a "login" line of master-sim's transcript.
SyncNumbers LoginNumbers(const nlohmann::json& login_event);

// A master-sim scenario line sending `op` with `seq` and the body {} on
// connection `conn`.
std::string SendLine(int op, int64_t seq, int conn = 1);

// A row of e2e_rows, written by the test agent's op 17 handler.
using AppliedRow = std::pair<int64_t, bool>;  // seq, applied during a full synchronisation

// Path of the agent built with the recording op 17 handler.
std::string TestAgentPath();
// Path of the real agent.
std::string AgentPath();

class AgentNode {
 public:
  // An installation tree whose bin/qvslave links to `program`.
  explicit AgentNode(const std::string& program = TestAgentPath());
  // The same at `root`, kept (see InstallTree).
  AgentNode(const std::string& program, const std::string& root);

  const std::string& root() const { return tree_.root(); }
  std::string bin() const { return tree_.bin(); }
  std::string etc() const { return tree_.etc(); }
  std::string db_path() const { return etc() + "/vhs.db"; }

  // Writes etc/qvslave.json: stub programs, short timings, the master.
  // The loopback endpoint listens on `loopback_listen` (port 0: any free
  // one, so that agents running side by side never collide).
  void Configure(const std::string& master_host, const std::string& ca_file, int websocket = 0,
                 double flush_interval = 1, const std::string& loopback_listen = "127.0.0.1:0");
  // First start with the identity file (uid 12), then node-group 3, node 4
  // and `skey` written into the database; the node's numbers are those of a
  // fresh node.
  void Provision(const std::string& skey);

  // `env`: "NAME=value" entries added to the agent's environment.
  std::unique_ptr<AgentProcess> Start(const std::vector<std::string>& env = {}) const;

  // Members added to the timings object by Configure, each after a comma.
  std::string extra_timings;
  // The configured default admin password.
  std::string admin_password = "pw";

  std::map<std::string, std::string> Settings() const;
  // The first column of every row of `sql` as text ("NULL" for NULL).
  std::vector<std::string> Column(const std::string& sql) const;
  void SetSettings(const std::map<std::string, std::string>& values) const;
  SyncNumbers Numbers() const;
  void SetNumbers(const SyncNumbers& numbers) const;
  // The rows of e2e_rows in insertion order (none before the table exists).
  std::vector<AppliedRow> Rows() const;
  void ClearRows() const;

 private:
  InstallTree tree_;
};

}  // namespace qv::test
