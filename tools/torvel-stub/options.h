#pragma once
// Command line of torvel-stub.

#include <optional>
#include <string>

namespace torvel_stub {

struct Options {
  std::string root;            // installation root: var/, cdn_home/, ext/, etc/
  std::string socket;          // unix socket; "" with --no-socket
  std::string tcp_host;        // loopback address for --tcp, "" when not serving TCP
  int tcp_port = 0;
  std::string user = "admin";
  std::string password;
  std::string replies;         // JSON file of per-operation replies, re-read per call
  std::string record;          // JSON-lines record of every call
  std::string db;              // the installation's vhs.db
  int exit_after = 0;          // seconds; 0 runs until SIGTERM/SIGINT
};

// Parses argv; on error or --help prints to stderr/stdout and returns the
// exit status in `exit_status`.
std::optional<Options> ParseOptions(int argc, char** argv, int& exit_status);

}  // namespace torvel_stub
