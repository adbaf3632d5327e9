// master-sim: a scriptable master for tests, demos and debugging of the agent.

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "certs.h"
#include "serve.h"
#include "util/file.h"

namespace qv::sim {
namespace {

constexpr const char* kHelp = R"(master-sim: a scriptable master for the node agent.

Usage:
  master-sim gen-certs --dir DIR [--cn NAME]
  master-sim serve --listen HOST:PORT --cert FILE --key FILE --transcript FILE
                   [--scenario FILE] [--skey KEY | --skey-file FILE]
                   [--login-code N] [--bad-sign-code N] [--compress 0|1]
                   [--accept N] [--port-file FILE] [--result-extra JSON]
                   [--linger-ms N] [--accept-timeout-ms N] [--login-timeout-ms N]
                   [--record-steps 0|1] [--time-us 0|1] [--replay-last 0|1]
                   [--concurrent 0|1] [--coalesce-bytes N]
  master-sim --help

gen-certs writes a fresh test CA (ca.pem, ca.key) and a server certificate
signed by it (server.pem, server.key; names NAME, localhost, 127.0.0.1, ::1;
NAME defaults to "master-sim") into DIR. Each run makes new keys, so a second
directory gives an unrelated CA for negative tests.

serve listens on HOST:PORT (PORT 0 picks a free port; --port-file receives
it) and serves --accept connections (default 1) one after another, then exits.
For each connection it:
  1. answers an optional plain upgrade request: when the first bytes are
     "GET ", the head up to the blank line is recorded and answered with
     "HTTP/1.1 101 Switching Protocols";
  2. runs the TLS handshake with --cert/--key;
  3. reads the login (op 2) and checks its "Sign" against the node key
     (--skey, default empty): md5hex(Challenge + md5hex(Uid Sid Id in
     decimal, concatenated, + key));
  4. sends the login result (op 500): code (--login-code, default 200; a wrong
     signature gets --bad-sign-code, default 403), version, upstream "",
     live_upstream "", compress (--compress, default 0), local_time (now,
     RFC 3339), ip [], config null; then the members of --result-extra (a JSON
     object) and of the scenario's login_result lines for that connection
     replace or add members. When the result says "compress": true, bodies the
     master sends afterwards are compressed above 256 bytes;
  5. plays the scenario's steps for that connection;
  6. keeps recording until the agent closes or --linger-ms (default 1000)
     passes, then closes and accepts the next connection.
The upgrade request, handshake and login must complete within
--login-timeout-ms (default 30000); each connection must arrive within
--accept-timeout-ms (default 60000). Keep-alives (op 4) from the agent are
answered with op 4 unless the scenario turned that off. --record-steps 0 leaves
the "step" lines out of the transcript (long benchmark scenarios). --time-us 1
adds "us", the same moment in Unix time in microseconds, to every transcript
line (latency benchmarks). --replay-last 1 makes a master that serves every
reconnection: connections after the last one the scenario names play that
one's steps (and login_result) again, and a connection whose step fails (the
agent went away) is recorded as "failed" and ends only that connection; the run
then still exits with 0. --concurrent 1 serves each connection in a thread of
its own from its accept on, so that one (a health check's handshake) need not
wait for the one before it to end; a connection that fails ends only itself.
--coalesce-bytes N (default 0: one write per package) encodes consecutive
"send" steps into one buffer, written (TLS records of up to 16 KiB) once it
holds N bytes or more and before any other step and the end of the steps, as a
real master's TCP stream would carry a burst; the bytes on the wire are the
same. Each "sent" line then carries the time of the write that held it, and
the transcript is written out whenever the master is about to wait rather than
line by line.

Scenario: JSON lines, one step per line; blank lines and lines starting with
"#" are skipped. "conn": N plays the line on the N-th accepted connection;
lines without it belong to connection 1. Steps of a connection run in order:
  {"send": {"op": 70, "seq": 5, "body": {...}}}   package with a JSON body
  {"send": {"op": 9, "seq": 6, "body_text": "raw text"}}
  {"send": {"op": 9, "seq": 6, "body": {...}}, "resume": true}
                                                  sent only when its seq is above
                                                  the FullSyncOffset of this
                                                  connection's login: a master
                                                  resuming a full synchronisation
  Further tests of the connection's login on "send" lines; such a line is
  sent only when each test it carries holds:
    "login_seq_below": N    the login's Seq (the agent's next incremental
                            number) is below N
    "login_full_sync": B    true: the login's FullSyncSeq is not 0 (a full
                            synchronisation is under way); false: it is 0
    "from_login_seq": true  the line's seq is at least the login's Seq (a
                            master resending every command from there on)
  {"raw": "00 10 00 04"}                          bytes as they are (hex)
  {"sleep_ms": 500}                               record for a while
  {"wait_op": 21, "timeout_ms": 5000}             a package with op 21
  {"wait_op": 60, "seq": 0, "timeout_ms": 5000}   ... with that seq too
  {"rpc": {"seq": 7, "call": "hello", "args": {}, "data": 0}}   op 29000
  {"wait_rpc_result": 7, "timeout_ms": 5000}      op 29002 with seq 7
  {"wait_rpc_close": 7, "timeout_ms": 5000}       op 29003 with seq 7
  {"rpc_close": 7}                                send op 29003 with seq 7
  {"wait_close": true, "timeout_ms": 5000}        the agent closes
  {"keepalive": false}                            stop (or resume) answering op 4
  {"close": true}                                 close the connection now
  {"login_result": {"code": 500}}                 not a step: members for
                                                  this connection's login result
A wait is met by the oldest received package that no earlier wait took,
including packages that arrived before the wait began; "timeout_ms" defaults
to 10000. A wait that times out, or a step that finds the connection gone,
ends the run with status 3.

Transcript: JSON lines {"ms": <Unix time in ms>, "conn": N, "event": E, ...}:
  accept {peer}        upgrade {head}     tls
  login {seq, login (or body/body_base64 when not JSON), sign_ok}
  recv {op, seq, stream, body | body_base64}   (body_base64 when not UTF-8)
  sent {op, seq, size}  sent_raw {size}  step {line, step}
  error {error}  closed {by: "agent" | "master"}  failed {error}

Exit status: 0 when every connection was served and every step played;
1 for a usage or set-up error; 3 when the run failed (see above).

Example:
  master-sim gen-certs --dir /tmp/ms
  printf '%s\n' '{"send":{"op":100,"seq":1}}' '{"wait_op":60,"timeout_ms":5000}' \
    '{"rpc":{"seq":7,"call":"hello"}}' '{"wait_rpc_result":7}' > /tmp/ms/scenario
  master-sim serve --listen 127.0.0.1:0 --port-file /tmp/ms/port \
    --cert /tmp/ms/server.pem --key /tmp/ms/server.key --skey KEY \
    --scenario /tmp/ms/scenario --transcript /tmp/ms/transcript
)";

using Flags = std::map<std::string, std::string>;

// "--name value" or "--name=value"; every name must be in `known`.
Result<Flags> ParseFlags(const std::vector<std::string>& args, const std::set<std::string>& known) {
  Flags flags;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    if (!name.starts_with("--")) return Status::Error("unexpected argument \"" + name + "\"");
    name = name.substr(2);
    // Splits at the first "=", so "--cn=a=b" gives the name "cn" and the value "a=b". The value is
    // taken before the name is cut, because the cut drops it.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (i + 1 < args.size()) {
      // Takes the next argument whatever it looks like, which lets "--login-code -5" work;
      // equally, "--skey --cert" makes "--cert" the key. The extra increment keeps the value from
      // being parsed as an option.
      value = args[++i];
    } else {
      return Status::Error("--" + name + " needs a value");
    }
    // Checked after the value is found, so an unknown option at the very end is reported as
    // needing a value.
    if (!known.count(name)) return Status::Error("unknown option --" + name);
    // A repeated option keeps its last value.
    flags[name] = value;
  }
  return flags;
}

Status Require(const Flags& flags, std::initializer_list<const char*> names) {
  // Tests presence only: "--dir=" passes with an empty value. The first missing name in list order
  // is the one reported.
  for (const char* name : names) {
    if (!flags.count(name)) return Status::Error(std::string("--") + name + " is required");
  }
  return {};
}

// Sets `out` from flag `name` when present; an integer in [min, max].
Status IntFlag(const Flags& flags, const std::string& name, int64_t min, int64_t max,
               int64_t& out) {
  auto it = flags.find(name);
  // An absent flag leaves `out` alone, so the caller's initial value serves as the default.
  if (it == flags.end()) return {};
  // Stays 0 when stoll throws, for text that is no number as well as for one too large for the
  // type, so the empty catch still ends in the error below. For "12x" it is 2, which differs from
  // the length 3 and is refused too.
  size_t used = 0;
  int64_t value = 0;
  try {
    value = std::stoll(it->second, &used);
  } catch (const std::exception&) {
  }
  if (used == 0 || used != it->second.size() || value < min || value > max) {
    return Status::Error(fmt::format("--{} must be an integer from {} to {}", name, min, max));
  }
  // Reached only after the range check, so a failed call never changes `out`.
  out = value;
  return {};
}

Status GenCerts(const std::vector<std::string>& args) {
  auto flags = ParseFlags(args, {"dir", "cn"});
  if (!flags.ok()) return flags.status();
  if (Status s = Require(*flags, {"dir"}); !s.ok()) return s;
  std::string cn = flags->count("cn") ? flags->at("cn") : "master-sim";
  return GenerateCerts(flags->at("dir"), cn);
}

Result<ServeOptions> ServeOptionsFrom(const Flags& flags) {
  if (Status s = Require(flags, {"listen", "cert", "key", "transcript"}); !s.ok()) return s;
  ServeOptions o;
  auto text = [&](const char* name, std::string& out) {
    if (flags.count(name)) out = flags.at(name);
  };
  text("listen", o.listen);
  text("cert", o.cert);
  text("key", o.key);
  text("scenario", o.scenario_path);
  text("transcript", o.transcript_path);
  text("port-file", o.port_file);
  text("skey", o.skey);
  if (flags.count("skey-file")) {
    auto key = ReadFile(flags.at("skey-file"));
    if (!key.ok()) return key.status();
    o.skey = *key;
    while (!o.skey.empty() && (o.skey.back() == '\n' || o.skey.back() == '\r')) o.skey.pop_back();
  }
  int64_t compress = 0, accept = o.accept, record_steps = 1, time_us = 0, replay_last = 0,
          concurrent = 0, coalesce_bytes = 0;
  for (Status s :
       {IntFlag(flags, "login-code", INT32_MIN, INT32_MAX, o.login_code),
        IntFlag(flags, "bad-sign-code", INT32_MIN, INT32_MAX, o.bad_sign_code),
        IntFlag(flags, "compress", 0, 1, compress), IntFlag(flags, "accept", 1, 1000000, accept),
        IntFlag(flags, "linger-ms", 0, INT32_MAX, o.linger_ms),
        IntFlag(flags, "accept-timeout-ms", 1, INT32_MAX, o.accept_timeout_ms),
        IntFlag(flags, "login-timeout-ms", 1, INT32_MAX, o.login_timeout_ms),
        IntFlag(flags, "record-steps", 0, 1, record_steps),
        IntFlag(flags, "time-us", 0, 1, time_us), IntFlag(flags, "replay-last", 0, 1, replay_last),
        IntFlag(flags, "concurrent", 0, 1, concurrent),
        IntFlag(flags, "coalesce-bytes", 0, wire::kMaxBodySize, coalesce_bytes)}) {
    if (!s.ok()) return s;
  }
  o.compress = compress == 1;
  o.record_steps = record_steps == 1;
  o.time_us = time_us == 1;
  o.replay_last = replay_last == 1;
  o.concurrent = concurrent == 1;
  o.accept = static_cast<int>(accept);
  o.coalesce_bytes = static_cast<size_t>(coalesce_bytes);
  if (flags.count("result-extra")) {
    o.result_extra = Json::parse(flags.at("result-extra"), nullptr, false);
    if (!o.result_extra.is_object()) return Status::Error("--result-extra must be a JSON object");
  }
  return o;
}

Status ServeCommand(const std::vector<std::string>& args) {
  auto flags = ParseFlags(
      args, {"listen",           "cert",         "key",          "scenario",    "transcript",
             "port-file",        "skey",         "skey-file",    "login-code",  "bad-sign-code",
             "compress",         "accept",       "result-extra", "linger-ms",   "accept-timeout-ms",
             "login-timeout-ms", "record-steps", "time-us",      "replay-last", "concurrent",
             "coalesce-bytes"});
  if (!flags.ok()) return flags.status();
  if (flags->count("skey") && flags->count("skey-file")) {
    return Status::Error("give --skey or --skey-file, not both");
  }
  auto options = ServeOptionsFrom(*flags);
  if (!options.ok()) return options.status();
  return Serve(*options);
}

struct Command {
  const char* name;
  // Receives the arguments after the command name. The returned status also decides the exit code
  // in Main.
  Status (*run)(const std::vector<std::string>& args);
};
constexpr Command kCommands[] = {{"gen-certs", GenCerts}, {"serve", ServeCommand}};

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The bare word "help" counts only in first place, so it can still be an option's value.
  // "--help" and "-h" count anywhere, even after a command, and must be caught here because
  // ParseFlags would treat them as unknown or malformed.
  bool help = !args.empty() && args[0] == "help";
  for (const std::string& arg : args) help = help || arg == "--help" || arg == "-h";
  if (help) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  // Help that was asked for goes to stdout with status 0. A call without arguments is a usage
  // error, so the same text goes to stderr with status 1 and keeps stdout empty for scripts.
  if (args.empty()) {
    std::fputs(kHelp, stderr);
    return 1;
  }
  for (const Command& command : kCommands) {
    if (args[0] != command.name) continue;
    Status s = command.run({args.begin() + 1, args.end()});
    if (s.ok()) return 0;
    fmt::print(stderr, "master-sim {}: {}\n", command.name, s.message());
    // Only a status marked kRunFailed gives 3. Every other failure, such as a bad option or an
    // unreadable key file, gives 1, so a caller can tell a failed scenario from a wrong set-up.
    return s.Is(kRunFailed) ? 3 : 1;
  }
  // Reached only when no table entry matched, since a matching command returns from inside the
  // loop.
  fmt::print(stderr, "master-sim: unknown command \"{}\" (try --help)\n", args[0]);
  return 1;
}

}  // namespace
}  // namespace qv::sim

int main(int argc, char** argv) {
  // A write to an agent that has gone must fail, not kill the master.
  std::signal(SIGPIPE, SIG_IGN);
  return qv::sim::Main(argc, argv);
}
