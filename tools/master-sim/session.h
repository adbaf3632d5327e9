#pragma once
// One accepted agent connection: upgrade request, TLS, login, the scenario's
// steps for this connection, then recording until the agent leaves or the
// linger time ends. Used by one thread.

#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "serve.h"
#include "tls_conn.h"
#include "transcript.h"

namespace qv::sim {

class Session {
 public:
  // Connection `number` plays the scenario's steps of connection `script`.
  Session(int number, int script, TlsConn& conn, Transcript& transcript,
          const ServeOptions& options, const Scenario& scenario);

  // A connection that fails before the login is recorded; it fails the run
  // (kRunFailed) only when the scenario has steps for it. A failed step
  // always fails the run.
  Status Run();

 private:
  Status Login();
  bool Coalesces(const Step& step) const;
  Status Play(const Step& step);
  Status PlaySend(const Step& step);
  Status Wait(const Step& step);
  Status WaitClose(const Step& step);
  Status Send(const wire::Package& pkg);
  void Sent(std::span<const SentPackage> packages);
  Status Queue(const Step& step);
  // Writes the queued packages once they hold `at_least` bytes.
  Status FlushQueue(size_t at_least = 0);
  Status Fail(int line, const Status& s);
  Status SendRaw(const std::string& bytes);
  // Records packages until `done` holds, the deadline passes or the
  // connection ends; returns done().
  bool Pump(Deadline deadline, const std::function<bool()>& done);
  std::optional<wire::ReceivedPackage> Receive(Deadline deadline);
  void Handle(const wire::ReceivedPackage& got);
  bool TakeMatch(const Step& step);
  void End(bool by_agent, const std::string& error = {});
  void Record(std::string_view event, const Json& fields = Json::object());

  int number_;
  int script_;
  TlsConn& conn_;
  Transcript& transcript_;
  const ServeOptions& options_;
  const Scenario& scenario_;
  std::deque<wire::Package> inbox_;  // received, not yet matched by a wait
  std::string queue_;                // encoded packages not yet written
  std::vector<SentPackage> queued_;  // ... and what their "sent" lines say
  int queue_line_ = 0;               // the scenario line of the first of them
  bool closed_ = false;
  bool answer_keepalive_ = true;
  bool awaiting_pong_ = false;  // we sent an op 4; the agent will answer it
  bool compress_ = false;
  std::optional<int64_t> full_sync_offset_;  // from the login, for "resume" sends
  std::optional<int64_t> full_sync_seq_;     // from the login, for the login tests of sends
  int64_t login_seq_ = 0;                    // the login package's Seq
};

}  // namespace qv::sim
