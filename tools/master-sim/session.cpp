/*
 * Drives one connection through login, the steps of its script and a final stretch of recording.
 * Packages are read only by Login and Pump: Receive fetches one, Handle records it and puts it in
 * inbox_, and wait steps take it from there. Outgoing packages are written at once by Send or
 * gathered in queue_ until FlushQueue writes them together. End sets closed_, which the reading
 * and sending methods test before they touch the socket.
 */
#include "session.h"

#include <thread>

#include "login.h"

namespace qv::sim {
namespace {

// Time for the rest of a package once its first bytes arrived, and for a send.
constexpr int64_t kPackageMs = 30000;
constexpr uint16_t kOpLogin = 2;
constexpr uint16_t kOpKeepalive = 4;
constexpr uint16_t kOpLoginResult = 500;

// Collects what the framing writes, to hand many packages to the socket at once.
class StringSink final : public ByteStream {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  Result<size_t> Read(char*, size_t) override { return Status::Error("not readable"); }
  // Accepts the whole buffer each time, so the framing sees no short write.
  Result<size_t> Write(const char* buf, size_t len) override {
    out_.append(buf, len);
    return len;
  }

 private:
  std::string& out_;
};

std::string Describe(const Step& step) {
  if (step.kind == Step::Kind::kWaitClose) return "the agent to close the connection";
  std::string text = "op " + std::to_string(step.op);
  if (step.seq) text += " seq " + std::to_string(*step.seq);
  return text;
}

}  // namespace

Session::Session(int number, int script, TlsConn& conn, Transcript& transcript,
                 const ServeOptions& options, const Scenario& scenario)
    : number_(number),
      script_(script),
      conn_(conn),
      transcript_(transcript),
      options_(options),
      scenario_(scenario) {}

void Session::Record(std::string_view event, const Json& fields) {
  transcript_.Record(number_, event, fields);
}

Status Session::Run() {
  const auto& steps = scenario_.StepsFor(script_);
  if (Status s = Login(); !s.ok()) {
    // Receive or Send may already have called End, in which case only the reason is added; calling
    // End again would record a second "closed".
    if (closed_)
      Record("error", {{"error", s.message()}});
    else
      End(false, s.message());
    // A peer that connects without logging in, such as a health check, is no failure as long as
    // the script has no steps for it.
    if (steps.empty()) return {};
    std::string error =
        "connection " + std::to_string(number_) + " has steps but failed: " + s.message();
    Record("failed", {{"error", error}});
    return Status::Tagged(kRunFailed, error);
  }
  for (const Step& step : steps) {
    // Queued packages go out once they are enough, and before any other step.
    size_t at_least = Coalesces(step) ? options_.coalesce_bytes : 0;
    // The size is tested before the new step is queued, so the buffer can pass the limit. With
    // coalesce_bytes 1000 and packages of 400 bytes, three are queued (1200) and go out when the
    // fourth step comes up. A step that does not coalesce asks for 0 bytes, which flushes whatever
    // is there and keeps the order on the wire.
    if (Status s = FlushQueue(at_least); !s.ok()) return Fail(queue_line_, s);
    if (options_.record_steps) Record("step", {{"line", step.line}, {"step", step.text}});
    if (Status s = Play(step); !s.ok()) return Fail(step.line, s);
  }
  // The last steps may have left packages queued, with no later step to push them out.
  if (Status s = FlushQueue(); !s.ok()) return Fail(queue_line_, s);
  // The condition is never true, so this records and answers keep-alives until the time is up or
  // the connection ends.
  Pump(After(options_.linger_ms), [] { return false; });
  if (!closed_) End(false);
  return {};
}

Status Session::Fail(int line, const Status& s) {
  std::string error = "scenario line " + std::to_string(line) + ": " + s.message();
  Record("failed", {{"line", line}, {"error", error}});
  return Status::Tagged(kRunFailed, error);
}

Status Session::Login() {
  // One deadline spans all three stages, so a slow upgrade request leaves less time for the
  // handshake and the login.
  Deadline deadline = After(options_.login_timeout_ms);
  auto head = conn_.ReadUpgradeRequest(deadline);
  if (!head.ok()) return head.status();
  if (!head->empty()) Record("upgrade", {{"head", *head}});
  if (Status s = conn_.Handshake(deadline); !s.ok()) return s;
  Record("tls");

  auto got = Receive(deadline);
  // Receive returns nothing both on a time-out and on a lost connection; closed_ tells the two
  // apart.
  if (!got) return Status::Error(closed_ ? "connection lost before the login" : "no login in time");
  const wire::Package& pkg = got->pkg;
  if (pkg.Op != kOpLogin) {
    // Puts the unexpected package in the transcript before the error.
    Handle(*got);
    return Status::Error("expected the login (op 2), got op " + std::to_string(pkg.Op));
  }
  // Parsing without exceptions lets a malformed login still be recorded, as a plain body, and
  // answered with bad_sign_code.
  Json login = Json::parse(pkg.Body, nullptr, false);
  bool sign_ok = !login.is_discarded() && CheckSign(login, options_.skey);
  Json fields = {{"seq", pkg.Seq}};
  if (login.is_discarded())
    SetBody(fields, pkg.Body);
  else
    fields["login"] = login;
  // A missing or non-integer value leaves the optional unset, which PlaySend later reports for
  // steps that depend on it.
  if (!login.is_discarded() && login.contains("FullSyncOffset") &&
      login["FullSyncOffset"].is_number_integer()) {
    full_sync_offset_ = login["FullSyncOffset"].get<int64_t>();
  }
  if (!login.is_discarded() && login.contains("FullSyncSeq") &&
      login["FullSyncSeq"].is_number_integer()) {
    full_sync_seq_ = login["FullSyncSeq"].get<int64_t>();
  }
  login_seq_ = pkg.Seq;
  fields["sign_ok"] = sign_ok;
  Record("login", fields);

  Json extra = options_.result_extra;
  // Members from the scenario replace those of the same name in result_extra.
  extra.update(scenario_.LoginResultFor(script_));
  Json result = MakeLoginResult(sign_ok ? options_.login_code : options_.bad_sign_code,
                                options_.compress, extra);
  if (Status s = Send({kOpLoginResult, 0, result.dump()}); !s.ok()) return s;
  // Read from the result as sent, not from the options, so both sides go by the same value. It is
  // set after the send, so the login result itself is still framed under the previous setting.
  compress_ = result["compress"].is_boolean() && result["compress"].get<bool>();
  // A wrong signature is no error here: the agent has received bad_sign_code and the steps are
  // still played.
  return {};
}

bool Session::Coalesces(const Step& step) const {
  return options_.coalesce_bytes > 0 && step.kind == Step::Kind::kSend && step.plain;
}

Status Session::Play(const Step& step) {
  switch (step.kind) {
    case Step::Kind::kSend:
      return PlaySend(step);
    case Step::Kind::kRaw:
      return SendRaw(step.raw);
    case Step::Kind::kSleep: {
      Deadline end = After(step.ms);
      Pump(end, [] { return false; });
      transcript_.Flush();
      // Pump returns early when the connection ends; sleeping until the same deadline keeps the
      // step at its full length. The flush comes first because nothing is recorded during the
      // sleep.
      std::this_thread::sleep_until(end);
      return {};
    }
    case Step::Kind::kWait:
      return Wait(step);
    case Step::Kind::kWaitClose:
      return WaitClose(step);
    case Step::Kind::kKeepalive:
      // Applies to packages handled from here on, including any that have arrived but are not yet
      // read.
      answer_keepalive_ = step.answer;
      return {};
    case Step::Kind::kClose:
      if (!closed_) End(false);
      return {};
  }
  return {};
}

// A resuming master skips what the agent says it has already applied.
Status Session::PlaySend(const Step& step) {
  // A login that lacks the field is an error, not a reason to skip the step. These checks also
  // guard the dereferences below.
  if (step.resume && !full_sync_offset_) {
    return Status::Error("resume: the login has no FullSyncOffset");
  }
  if ((step.login_full_sync || step.login_seq_below || step.from_login_seq) && !full_sync_seq_) {
    return Status::Error("the login has no FullSyncSeq to test");
  }
  // With a login Seq of 50 and a FullSyncOffset of 40, "resume" skips seq 40 and sends 41,
  // "from_login_seq" skips 49 and sends 50, and "login_seq_below" 50 fails because 50 is not below
  // 50. A skipped step counts as success.
  bool wanted = (!step.resume || step.pkg.Seq > *full_sync_offset_) &&
                (!step.login_full_sync || (*full_sync_seq_ != 0) == *step.login_full_sync) &&
                (!step.login_seq_below || login_seq_ < *step.login_seq_below) &&
                (!step.from_login_seq || step.pkg.Seq >= login_seq_);
  if (!wanted) return {};
  return Coalesces(step) ? Queue(step) : Send(step.pkg);
}

Status Session::Wait(const Step& step) {
  bool matched = false;
  // Pump calls the condition once more after its loop, so `matched` has to remember the hit;
  // otherwise that second call would look for another package and take it or report a failure. The
  // first call runs before any read, so a package received during an earlier step can satisfy the
  // wait.
  if (Pump(After(step.ms), [&] { return matched || (matched = TakeMatch(step)); })) return {};
  if (closed_) return Status::Error("connection closed while waiting for " + Describe(step));
  return Status::Error("timed out after " + std::to_string(step.ms) + " ms waiting for " +
                       Describe(step));
}

Status Session::WaitClose(const Step& step) {
  // Succeeds at once if the connection ended during an earlier step. Packages that arrive
  // meanwhile stay in the inbox.
  if (Pump(After(step.ms), [&] { return closed_; })) return {};
  return Status::Error("timed out after " + std::to_string(step.ms) + " ms waiting for " +
                       Describe(step));
}

// Takes the oldest match out of the inbox and leaves the others in order, so two waits for the
// same op need two packages.
bool Session::TakeMatch(const Step& step) {
  for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
    if (it->Op == step.op && (!step.seq || it->Seq == *step.seq)) {
      inbox_.erase(it);
      return true;
    }
  }
  return false;
}

Status Session::Send(const wire::Package& pkg) {
  if (closed_)
    return Status::Error("cannot send op " + std::to_string(pkg.Op) + ": connection closed");
  conn_.set_deadline(After(kPackageMs));
  if (Status s = wire::WritePackage(conn_, pkg, compress_); !s.ok()) {
    End(true, "send op " + std::to_string(pkg.Op) + ": " + s.message());
    return s;
  }
  SentPackage sent{pkg.Op, pkg.Seq, pkg.Body.size()};
  Sent({&sent, 1});
  return {};
}

// What one write handed to the socket: a "sent" line each, and an op 4 among
// them asks for the agent's answer.
void Session::Sent(std::span<const SentPackage> packages) {
  transcript_.RecordSent(number_, packages);
  for (const SentPackage& p : packages) awaiting_pong_ = awaiting_pong_ || p.op == kOpKeepalive;
}

Status Session::Queue(const Step& step) {
  const wire::Package& pkg = step.pkg;
  if (closed_)
    return Status::Error("cannot send op " + std::to_string(pkg.Op) + ": connection closed");
  StringSink sink(queue_);
  if (Status s = wire::WritePackage(sink, pkg, compress_); !s.ok()) return s;
  // A flush writes several steps at once, so a failure is reported against the line of the first
  // one. The test has to come before the push_back.
  if (queued_.empty()) queue_line_ = step.line;
  // Kept beside the bytes so that the "sent" lines are written only once the socket has taken
  // them.
  queued_.push_back({pkg.Op, pkg.Seq, pkg.Body.size()});
  return {};
}

// The bytes on the wire are those of one write per package; only the record
// and write boundaries differ.
Status Session::FlushQueue(size_t at_least) {
  if (queue_.empty() || queue_.size() < at_least) return {};
  conn_.set_deadline(After(kPackageMs));
  Status s = wire::WriteAll(conn_, queue_);
  if (s.ok()) {
    Sent(queued_);
  } else {
    End(true, "send op " + std::to_string(queued_.front().op) + ": " + s.message());
  }
  // Cleared after a failure too, so the same bytes are not written twice. Both the Sent call and
  // the error text above still need queued_, so this must come last.
  queue_.clear();
  queued_.clear();
  return s;
}

// The bytes bypass the framing, so they are recorded by size alone, and an op 4 inside them does
// not set awaiting_pong_.
Status Session::SendRaw(const std::string& bytes) {
  if (closed_) return Status::Error("cannot send raw bytes: connection closed");
  conn_.set_deadline(After(kPackageMs));
  if (Status s = wire::WriteAll(conn_, bytes); !s.ok()) {
    End(true, "send raw bytes: " + s.message());
    return s;
  }
  Record("sent_raw", {{"size", bytes.size()}});
  return {};
}

// Reads and handles packages until `done` holds, the deadline passes or the connection ends.
// `done` is evaluated before the first read and again for the return value, so it must give the
// same answer when called twice in a row.
bool Session::Pump(Deadline deadline, const std::function<bool()>& done) {
  while (!done()) {
    auto got = Receive(deadline);
    if (!got) break;
    Handle(*got);
  }
  return done();
}

std::optional<wire::ReceivedPackage> Session::Receive(Deadline deadline) {
  if (closed_) return std::nullopt;
  auto readable = conn_.WaitReadable(deadline);
  // A time-out leaves the connection open, so the caller may go on with it.
  if (readable.ok() && !*readable) return std::nullopt;
  Status error = readable.status();
  if (readable.ok()) {
    // Once bytes are there, the package gets its own 30 seconds. With the caller's deadline a
    // short wait could stop in the middle of a package, and the next read would start at the wrong
    // byte.
    conn_.set_deadline(After(kPackageMs));
    auto size = wire::ReadHeaderSize(conn_);
    // End of stream at the header is an ordinary close by the agent and is recorded without an
    // error; inside the body it takes the error path.
    if (!size.ok() && conn_.eof()) {
      End(true);
      return std::nullopt;
    }
    if (size.ok()) {
      auto got = wire::ReadPackageWithHeaderSize(conn_, *size);
      if (got.ok()) return std::move(got).value();
      error = got.status();
    } else {
      error = size.status();
    }
  }
  End(true, "receive: " + error.message());
  return std::nullopt;
}

void Session::Handle(const wire::ReceivedPackage& got) {
  const wire::Package& pkg = got.pkg;
  Json fields = {{"op", pkg.Op}, {"seq", pkg.Seq}, {"stream", got.stream}};
  SetBody(fields, pkg.Body);
  Record("recv", fields);
  // Keep-alives are stored as well, so a "wait_op" of 4 can match them.
  inbox_.push_back(pkg);
  if (pkg.Op != kOpKeepalive) return;
  // The agent answers every op 4 of the master; its answer to ours is not a
  // ping, so answering it would bounce keep-alives for ever.
  if (awaiting_pong_) {
    // Our reply to a ping sets the flag through Send and Sent. One ping from the agent therefore
    // gives ping, reply and the agent's answer to that reply, which stops here.
    awaiting_pong_ = false;
  } else if (answer_keepalive_) {
    (void)Send({kOpKeepalive, 0, ""});  // a failure ends the connection and is recorded
  }
}

// An empty `error` means an ordinary close; otherwise the "error" line comes before "closed".
// Callers make sure closed_ is not yet set, which keeps it to one "closed" line per connection.
void Session::End(bool by_agent, const std::string& error) {
  if (!error.empty()) Record("error", {{"error", error}});
  conn_.Close();
  closed_ = true;
  Record("closed", {{"by", by_agent ? "agent" : "master"}});
}

}  // namespace qv::sim
