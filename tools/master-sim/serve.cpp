/*
 * Sets up a run and serves its connections. The scenario, certificate, transcript and listener are
 * prepared in that order, and a failure in any of them returns before a connection is accepted.
 * Serve then accepts connections numbered from 1 and runs a Session on each, either in the loop
 * itself or in a thread per connection. The kRunFailed tag separates failures while serving from
 * set-up errors.
 */
#include "serve.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "session.h"
#include "util/file.h"

namespace qv::sim {

const StatusTag kRunFailed{"run failed"};

namespace {

Status Failed(Transcript& transcript, int conn, const std::string& error) {
  transcript.Record(conn, "failed", {{"error", error}});
  return Status::Tagged(kRunFailed, error);
}

// Connection `n` on socket `fd`, from the TLS handshake to its end.
Status ServeConnection(int n, int fd, SSL_CTX* tls, Transcript& transcript,
                       const ServeOptions& options, const Scenario& scenario) {
  TlsConn conn(fd, tls, [&transcript] { transcript.Flush(); });
  // With a scenario that ends at connection 2, connection 5 plays script 2 and connection 1 still
  // plays script 1. The inner max keeps the script number at 1 when the scenario names no
  // connection.
  int script = options.replay_last ? std::min(n, std::max(scenario.LastConn(), 1)) : n;
  Status s = Session(n, script, conn, transcript, options, scenario).Run();
  transcript.Flush();  // the next accept may wait long
  return s;
}

}  // namespace

Status Serve(const ServeOptions& options) {
  Scenario scenario;
  if (!options.scenario_path.empty()) {
    auto loaded = LoadScenario(options.scenario_path);
    if (!loaded.ok()) return loaded.status();
    scenario = std::move(loaded).value();
  }
  // Steps for a connection past the accept count could not be played, so the mismatch is reported
  // before any socket is opened.
  if (scenario.LastConn() > options.accept) {
    return Status::Error(fmt::format("the scenario names connection {} but --accept is {}",
                                     scenario.LastConn(), options.accept));
  }
  auto tls = TlsContext::Load(options.cert, options.key);
  if (!tls.ok()) return tls.status();
  auto transcript =
      Transcript::Open(options.transcript_path, options.time_us, options.coalesce_bytes > 0);
  if (!transcript.ok()) return transcript.status();
  auto listener = Listener::Open(options.listen);
  if (!listener.ok()) return listener.status();
  int port = (*listener)->port();
  // Written after the listener is open, so the file holds the port really in use even when port 0
  // was asked for.
  if (!options.port_file.empty()) {
    Status s = WriteFileAtomic(options.port_file, std::to_string(port) + "\n", 0644);
    if (!s.ok()) return s;
  }
  fmt::print(stderr, "master-sim: listening on port {}\n", port);

  std::vector<std::jthread> sessions;  // concurrent ones; joined before the transcript closes
  for (int n = 1; n <= options.accept; ++n) {
    std::string peer;
    (*transcript)->Flush();
    auto fd = (*listener)->Accept(After(options.accept_timeout_ms), &peer);
    if (!fd.ok()) {
      return Failed(**transcript, n,
                    fmt::format("no connection {} within {} ms: {}", n, options.accept_timeout_ms,
                                fd.status().message()));
    }
    (*transcript)->Record(n, "accept", {{"peer", peer}});
    if (options.concurrent) {
      // The loop goes on while the thread runs, so `n` and `fd` are copied. The references stay
      // valid because `sessions` is declared after what they refer to and joins its threads first,
      // on an early return as well.
      sessions.emplace_back([&, n, fd = *fd] {
        (void)ServeConnection(n, fd, (*tls)->get(), **transcript, options, scenario);
      });
      continue;
    }
    Status s = ServeConnection(n, *fd, (*tls)->get(), **transcript, options, scenario);
    // Without replay_last the first failed connection ends the run; with it, failures tagged
    // kRunFailed are passed over.
    if (!s.ok() && !(options.replay_last && s.Is(kRunFailed))) return s;
  }
  return {};
}

}  // namespace qv::sim
