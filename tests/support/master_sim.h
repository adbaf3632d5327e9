#pragma once
// MasterSim: the tools/master-sim program run as a child for end-to-end
// tests, on 127.0.0.1 with a fresh test CA of its own.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"
#include "util/status.h"

namespace qv::test {

// Path of the built master-sim program.
std::string MasterSimPath();

// Writes a fresh CA (ca.pem, ca.key) and server certificate (server.pem,
// server.key) into `dir`; a second directory gives an unrelated CA.
Status GenerateMasterCerts(const std::string& dir);

struct MasterSimOptions {
  std::vector<std::string> scenario;  // JSON lines (see master-sim --help)
  std::string skey;                   // node key the login signature is checked with
  int login_code = 200;
  bool compress = false;
  int accept = 1;
  int linger_ms = 1000;
  std::string result_extra;             // JSON object text, empty for none
  std::vector<std::string> extra_args;  // further options for `master-sim serve`
};

// Starts `master-sim serve` on 127.0.0.1 port 0 at construction and kills it
// (SIGTERM, then SIGKILL) at destruction. A start that fails adds a test
// failure and leaves started() false. Not thread-safe.
class MasterSim {
 public:
  explicit MasterSim(MasterSimOptions options = {});
  ~MasterSim();
  MasterSim(const MasterSim&) = delete;
  MasterSim& operator=(const MasterSim&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string dir() const { return dir_.path(); }
  std::string ca_path() const { return dir() + "/ca.pem"; }
  std::string transcript_path() const { return dir() + "/transcript"; }

  // The complete lines written so far.
  std::vector<nlohmann::json> Transcript() const;
  // Polls the transcript until a line satisfies `match`; nullopt on time-out.
  std::optional<nlohmann::json> WaitFor(const std::function<bool(const nlohmann::json&)>& match,
                                        std::chrono::milliseconds timeout) const;
  // The lines whose "event" is `event`, in order.
  std::vector<nlohmann::json> Events(const std::string& event) const;
  // The decoded bodies of the agent's results (op 29002) of exchange `seq`.
  std::vector<nlohmann::json> RpcResults(int64_t seq) const;
  // Waits for the program to end; its exit status (-1 after a signal), or
  // nullopt when it is still running after `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // What the program wrote to stdout and stderr.
  std::string Log() const;

 private:
  void Start(const MasterSimOptions& options);
  void Stop();

  ScopedTempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  int port_ = 0;
};

}  // namespace qv::test
