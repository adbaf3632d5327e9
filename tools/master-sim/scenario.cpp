/*
 * Turns scenario text into a list of steps for each connection. ParseScenario goes through the
 * text line by line and hands each line that has content to ParseLine, which gets the line's
 * single action from ActionKey, reads the modifiers and lets the matching kActions entry complete
 * the Step. The helpers report bad input by throwing, and the first exception, a JSON syntax error
 * included, ends parsing with a Status that names the line. The Scenario lookups accept connection
 * numbers that have no entry.
 */
#include "scenario.h"

#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "util/file.h"

namespace qv::sim {
namespace {

// Thrown inside this file only; ParseScenario turns it into a Status.
struct BadLine : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Values above INT64_MAX are caught before the conversion, because they would wrap:
// 18446744073709551615 would turn into -1, which Seq would accept. Both bounds are inclusive.
int64_t Int(const Json& v, const std::string& what, int64_t min, int64_t max) {
  if (!v.is_number_integer()) throw BadLine(what + " must be an integer");
  bool too_big = v.is_number_unsigned() && v.get<uint64_t>() > uint64_t{INT64_MAX};
  int64_t n = too_big ? INT64_MAX : v.get<int64_t>();
  if (too_big || n < min || n > max) {
    throw BadLine(what + " must be between " + std::to_string(min) + " and " + std::to_string(max));
  }
  return n;
}

int64_t Seq(const Json& v, const std::string& what) { return Int(v, what, INT64_MIN, INT64_MAX); }

// The upper bound of 32767 makes the cast to uint16_t lossless; 40000 is refused instead of being
// sent as some other op.
uint16_t Op(const Json& v) { return static_cast<uint16_t>(Int(v, "op", 0, 0x7fff)); }

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw BadLine(std::string("raw has a non-hex character '") + c + "'");
}

// Hex digits, spaces allowed between them.
std::string Hex(const Json& v) {
  if (!v.is_string()) throw BadLine("raw must be a string of hex digits");
  std::string digits, out;
  for (char c : v.get<std::string>()) {
    // The cast matters for bytes above 0x7f: a negative char passed to isspace is undefined
    // behaviour.
    if (!std::isspace(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  // Pairs are formed after the whitespace is gone, so "0 1f f" gives the two bytes 01 and ff. The
  // loop below reads two digits at a time and relies on an even count.
  if (digits.size() % 2) throw BadLine("raw has an odd number of hex digits");
  for (size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<char>(Nibble(digits[i]) * 16 + Nibble(digits[i + 1])));
  }
  return out;
}

void ParseSend(const Json& v, Step& step) {
  if (!v.is_object() || !v.contains("op")) throw BadLine("send needs an object with \"op\"");
  // Session::Coalesces tests this flag; "rpc" and "rpc_close" leave it false, so their packages
  // are written on their own.
  step.plain = true;
  step.pkg.Op = Op(v["op"]);
  if (v.contains("seq")) step.pkg.Seq = Seq(v["seq"], "seq");
  // A null body counts as absent, so it may stand beside body_text and leaves the package body
  // empty when alone.
  bool has_body = v.contains("body") && !v["body"].is_null();
  if (has_body && v.contains("body_text")) throw BadLine("send takes body or body_text, not both");
  // The body is serialized again, so spacing from the scenario line is lost, while the ordered
  // Json type keeps the member order. A string given as "body" is sent with its JSON quotes;
  // "body_text" is sent without them.
  if (has_body) step.pkg.Body = v["body"].dump();
  if (v.contains("body_text")) {
    if (!v["body_text"].is_string()) throw BadLine("body_text must be a string");
    step.pkg.Body = v["body_text"].get<std::string>();
  }
}

void ParseRpc(const Json& v, Step& step) {
  if (!v.is_object() || !v.contains("seq") || !v.contains("call") || !v["call"].is_string()) {
    throw BadLine("rpc needs an object with \"seq\" and a string \"call\"");
  }
  // A missing "args" becomes {}, but an explicit null is returned as it is and refused by the next
  // check.
  Json args = v.value("args", Json::object());
  if (!args.is_object()) throw BadLine("rpc args must be an object");
  Json data = v.contains("data") ? Json(Seq(v["data"], "data")) : Json(0);
  step.pkg = {29000, Seq(v["seq"], "seq"),
              Json{{"call", v["call"]}, {"args", args}, {"data", data}}.dump()};
}

bool Bool(const Json& v, const std::string& what) {
  if (!v.is_boolean()) throw BadLine(what + " must be true or false");
  return v.get<bool>();
}

// Leaves step.ms alone: it already holds the line's timeout_ms or the default of 10000.
void Wait(Step& step, uint16_t op, std::optional<int64_t> seq) {
  step.kind = Step::Kind::kWait;
  step.op = op;
  step.seq = seq;
}

// Each action fills a step from its member's value `v` and the whole line.
using ActionParser = void (*)(const Json& v, const Json& line, Step& step);
using K = Step::Kind;
// Entries that set no kind rely on the Step default, kSend. "login_result" is not in the table
// because it produces no step; ActionKey admits it by name and ParseLine handles it before the
// lookup.
const std::map<std::string, ActionParser> kActions = {
    {"send", [](const Json& v, const Json&, Step& step) { ParseSend(v, step); }},
    {"rpc", [](const Json& v, const Json&, Step& step) { ParseRpc(v, step); }},
    {"rpc_close",
     [](const Json& v, const Json&, Step& step) {
       step.pkg = {29003, Seq(v, "rpc_close"), ""};
     }},
    {"raw",
     [](const Json& v, const Json&, Step& step) {
       step.kind = K::kRaw;
       step.raw = Hex(v);
     }},
    {"sleep_ms",
     [](const Json& v, const Json&, Step& step) {
       step.kind = K::kSleep;
       // Replaces a timeout_ms that ParseLine stored earlier, as both share step.ms. Zero is
       // allowed here, whereas timeout_ms starts at 1.
       step.ms = Int(v, "sleep_ms", 0, INT32_MAX);
     }},
    {"wait_op",
     [](const Json& v, const Json& line, Step& step) {
       // Without "seq" the wait accepts the op with whatever seq it carries.
       Wait(step, Op(v),
            line.contains("seq") ? std::optional(Seq(line["seq"], "seq")) : std::nullopt);
     }},
    {"wait_rpc_result",
     [](const Json& v, const Json&, Step& step) { Wait(step, 29002, Seq(v, "wait_rpc_result")); }},
    {"wait_rpc_close",
     [](const Json& v, const Json&, Step& step) { Wait(step, 29003, Seq(v, "wait_rpc_close")); }},
    {"wait_close",
     [](const Json& v, const Json&, Step& step) {
       if (!Bool(v, "wait_close")) throw BadLine("wait_close must be true");
       step.kind = K::kWaitClose;
     }},
    {"keepalive",
     [](const Json& v, const Json&, Step& step) {
       step.kind = K::kKeepalive;
       step.answer = Bool(v, "keepalive");
     }},
    {"close",
     [](const Json& v, const Json&, Step& step) {
       if (!Bool(v, "close")) throw BadLine("close must be true");
       step.kind = K::kClose;
     }},
};
// Members that may stand beside an action and are not counted as one. A name in kSendModifiers
// must be listed here too, or ActionKey would reject it as unknown.
const std::set<std::string> kModifiers = {
    "conn", "timeout_ms", "seq", "resume", "login_seq_below", "login_full_sync", "from_login_seq"};
const std::set<std::string> kSendModifiers = {"resume", "login_seq_below", "login_full_sync",
                                              "from_login_seq"};

std::string ActionKey(const Json& line) {
  if (!line.is_object()) throw BadLine("a line must be a JSON object");
  std::string action;
  for (const auto& [key, value] : line.items()) {
    if (kModifiers.count(key)) continue;
    if (!kActions.count(key) && key != "login_result")
      throw BadLine("unknown member \"" + key + "\"");
    if (!action.empty()) throw BadLine("one action per line (\"" + action + "\", \"" + key + "\")");
    action = key;
  }
  if (action.empty()) throw BadLine("no action");
  // This is the top-level "seq" of the line; the seq of a send or rpc sits inside that action's
  // own object.
  if (line.contains("seq") && action != "wait_op") throw BadLine("\"seq\" belongs to wait_op only");
  for (const std::string& key : kSendModifiers) {
    if (line.contains(key) && action != "send")
      throw BadLine("\"" + key + "\" belongs to send only");
  }
  return action;
}

void ParseLine(const std::string& text, int number, Scenario& out, std::set<int>& closed) {
  Json line = Json::parse(text);
  std::string action = ActionKey(line);
  // Connections count from 1, and the upper bound keeps the narrowing to int lossless.
  int conn = line.contains("conn") ? static_cast<int>(Int(line["conn"], "conn", 1, 1000000)) : 1;
  if (action == "login_result") {
    if (!line[action].is_object()) throw BadLine("login_result must be an object");
    // Several login_result lines for one connection are merged, a later one replacing members of
    // the same name. They return before the check on closed connections, so they may follow a
    // "close".
    out.login_result[conn].update(line[action]);
    return;
  }
  if (closed.count(conn))
    throw BadLine("step after \"close\" of connection " + std::to_string(conn));
  Step step;
  step.line = number;
  step.text = text;
  if (line.contains("timeout_ms")) step.ms = Int(line["timeout_ms"], "timeout_ms", 1, INT32_MAX);
  if (line.contains("resume")) step.resume = Bool(line["resume"], "resume");
  if (line.contains("login_seq_below")) {
    step.login_seq_below = Seq(line["login_seq_below"], "login_seq_below");
  }
  if (line.contains("login_full_sync")) {
    step.login_full_sync = Bool(line["login_full_sync"], "login_full_sync");
  }
  if (line.contains("from_login_seq")) {
    step.from_login_seq = Bool(line["from_login_seq"], "from_login_seq");
  }
  // Runs after the modifiers so that an action can override them. The lookup cannot fail, since
  // ActionKey accepted the name and login_result has already returned.
  kActions.at(action)(line[action], line, step);
  if (step.kind == Step::Kind::kClose) closed.insert(conn);
  // Lines of different connections may be interleaved; each connection keeps its own steps in file
  // order.
  out.steps[conn].push_back(std::move(step));
}

}  // namespace

const std::vector<Step>& Scenario::StepsFor(int conn) const {
  // Static, because the caller gets a reference that must outlive this call.
  static const std::vector<Step> kNone;
  auto it = steps.find(conn);
  return it == steps.end() ? kNone : it->second;
}

Json Scenario::LoginResultFor(int conn) const {
  auto it = login_result.find(conn);
  return it == login_result.end() ? Json::object() : it->second;
}

int Scenario::LastConn() const {
  // The map is sorted by connection, so its last key is the highest. Steps for 1 and 2 with a
  // login_result for 4 give 4.
  int last = steps.empty() ? 0 : steps.rbegin()->first;
  return login_result.empty() ? last : std::max(last, login_result.rbegin()->first);
}

Result<Scenario> ParseScenario(const std::string& text) {
  Scenario out;
  std::set<int> closed;
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Skipped lines count too, so that the number in a message matches the text.
    ++number;
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    try {
      ParseLine(line, number, out, closed);
    } catch (const std::exception& e) {
      return Status::Error("scenario line " + std::to_string(number) + ": " + e.what());
    }
  }
  return out;
}

Result<Scenario> LoadScenario(const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok()) return text.status();
  return ParseScenario(*text);
}

}  // namespace qv::sim
