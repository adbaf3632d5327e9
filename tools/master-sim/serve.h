#pragma once
// `master-sim serve`: accept agents one after another (or side by side),
// check their login, play the scenario and record everything in the
// transcript.

#include <cstdint>
#include <string>

#include "scenario.h"

namespace qv::sim {

struct ServeOptions {
  std::string listen;         // host:port; port 0 picks a free one
  std::string cert, key;      // server certificate chain and key (PEM)
  std::string scenario_path;  // empty: no steps
  std::string transcript_path;
  std::string port_file;        // empty: not written
  std::string skey;             // the node's shared key, for the login signature
  int64_t login_code = 200;     // "code" of the result when the signature is right
  int64_t bad_sign_code = 403;  // ... and when it is wrong
  bool compress = false;        // "compress" of the result
  int accept = 1;               // connections to serve before exiting
  int64_t linger_ms = 1000;     // recording after the last step
  bool record_steps = true;     // a "step" line per scenario step (benchmarks turn it off)
  // Connections after the scenario's last one play its steps again, and a
  // connection whose step fails only ends that connection.
  bool replay_last = false;
  // Each connection is served in a thread of its own from its accept on, so
  // a second one (a health check's handshake) need not wait for the first to
  // end; a failed connection ends only itself.
  bool concurrent = false;
  bool time_us = false;  // "us" beside "ms" on every transcript line
  // Above 0: consecutive "send" steps are encoded into one buffer that is
  // written once it holds this many bytes, and before anything else; the
  // transcript is buffered until the master waits.
  size_t coalesce_bytes = 0;
  int64_t accept_timeout_ms = 60000;
  int64_t login_timeout_ms = 30000;    // upgrade request, TLS handshake and login
  Json result_extra = Json::object();  // members merged into every login result
};

// Failures of the run itself (a wait that timed out, a step on a lost
// connection, no agent in time); everything else is a set-up error.
extern const StatusTag kRunFailed;

Status Serve(const ServeOptions& options);

}  // namespace qv::sim
