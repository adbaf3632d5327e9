/*
 * Turns one StatusView, filled by the caller, into either an HTML page or a JSON object with the
 * same facts. StatusPage joins fragments that small helpers build as strings; StatusJson assembles
 * a tree from parallel helpers and serialises it at the end. Both pass the same three inputs to
 * Judge, and ages are differences against view.now, so one view gives one consistent picture. HTML
 * helpers return finished markup and escape text where they insert it, whereas the JSON side hands
 * over raw strings and leaves quoting to the serialiser.
 */
#include "services/status_page.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "services/status_verdict.h"
#include "util/strings.h"

namespace qv {
namespace {

// Embedded in the page because the Content-Security-Policy that loopback.cpp sends allows inline
// style and no other source: a linked style sheet, script or image would not load. The classes
// healthy, degraded and failing are matched against the text of HealthName, which VerdictBlock
// uses as a class.
constexpr char kStyle[] =
    "body{font:15px/1.45 sans-serif;margin:1.5em 2em;color:#1d1d1f;background:#fff}"
    "h1{font-size:1.5em;margin:0 0 .8em}"
    "h2{font-size:1.1em;margin:1.4em 0 .4em;border-bottom:1px solid #ccc}"
    "table{border-collapse:collapse}"
    "th,td{text-align:left;padding:.15em 1.2em .15em 0;vertical-align:top}"
    "th{font-weight:600;white-space:nowrap}"
    ".num{font-family:monospace;font-size:1.1em}"
    ".ok{color:#17692c}.bad{color:#b00020;font-weight:600}.quiet{color:#777}"
    ".alert{border:2px solid #b00020;background:#fdecee;padding:.6em 1em;margin:0 0 1em}"
    ".verdict{padding:.4em 1em;margin:0 0 1em;border-left:6px solid}"
    ".verdict p{margin:.2em 0;font-size:1.2em;font-weight:600}"
    ".healthy{border-color:#17692c}.degraded{border-color:#b06b00;background:#fff6e5}"
    ".failing{border-color:#b00020;background:#fdecee}";

// Inserts both arguments as they are, so a caller must escape text before passing it; escaping
// here would spoil the cells that already hold span elements.
std::string Row(std::string_view name, const std::string& cell) {
  return fmt::format("<tr><th>{}</th><td>{}</td></tr>\n", name, cell);
}

// Markup, not text: it must not go through EscapeHtml.
constexpr char kUnknown[] = "<span class=\"quiet\">unknown</span>";

// The result is ready for a cell. A stored 0 prints as "0"; only a setting that could not be read
// prints as unknown.
std::string Number(const std::optional<int64_t>& value) {
  return value ? std::to_string(*value) : kUnknown;
}

// Gives plain text, which the page escapes and the JSON takes as it is; nullopt means the setting
// was not read.
std::optional<std::string> KindName(const std::optional<NodeKind>& kind) {
  if (!kind) return std::nullopt;
  switch (*kind) {
    case NodeKind::kEdge:
      return "edge";
    case NodeKind::kCenter:
      return "center";
    case NodeKind::kFourLayer:
      return "four-layer";
  }
  // Reached because the kind is cast from a stored number without a range check, so it may match
  // no enumerator. The number is shown to let an operator see what the store holds.
  return fmt::format("unknown ({})", static_cast<int64_t>(*kind));
}

// The state of the link began then: at the last change, else at the start.
int64_t LinkSince(const StatusView& view) {
  // A link_since of 0 stands for no change so far.
  return view.counters.link_since ? view.counters.link_since : view.started;
}

// The health name serves as both the CSS class and the visible text, through the repeated {0}.
// With no reasons the list is left out altogether, so no empty ul appears.
std::string VerdictBlock(const Verdict& verdict) {
  std::string_view name = HealthName(verdict.health);
  std::string out = fmt::format(
      "<div class=\"verdict {0}\"><p>Verdict: <span id=\"verdict\">{0}</span></p>\n", name);
  if (!verdict.reasons.empty()) {
    out += "<ul id=\"reasons\">\n";
    for (const std::string& reason : verdict.reasons) {
      out += "<li>" + EscapeHtml(reason) + "</li>\n";
    }
    out += "</ul>\n";
  }
  return out + "</div>\n";
}

std::string Identity(const StatusView& view) {
  const StatusView::Identity& node = view.node;
  std::optional<std::string> kind = KindName(node.kind);
  // Only the real kind is escaped, since kUnknown is already markup.
  return "<h2>Node</h2>\n<table>\n" + Row("uid", Number(node.uid)) + Row("sid", Number(node.sid)) +
         Row("nid", Number(node.nid)) + Row("Kind", kind ? EscapeHtml(*kind) : kUnknown) +
         Row("Host name", EscapeHtml(node.host)) + "</table>\n";
}

// Broken: the file cannot be used as a database; the agent waits for it.
std::string Store(const Counters::Snapshot& counters) {
  if (counters.store_ok) return "<span class=\"ok\" id=\"store\">ok</span>";
  return "<span class=\"bad\" id=\"store\">broken</span> " + EscapeHtml(counters.store.what) +
         " <span class=\"quiet\">(retried until it is mended)</span>";
}

// An empty call means none was made yet, and an empty error means the last one was answered; the
// order of the two tests matters, as a missing call has no time to show.
std::string Admin(const Counters::AdminCall& admin, int64_t now) {
  if (admin.call.empty()) return "<span class=\"quiet\">no call yet</span>";
  std::string when = fmt::format("at {} <span class=\"quiet\">({} ago)</span>", UtcText(admin.at),
                                 SpanText(now - admin.at));
  if (admin.error.empty()) {
    return fmt::format("<span class=\"ok\" id=\"admin\">answered</span> {} {}",
                       EscapeHtml(admin.call), when);
  }
  // The texts go in as arguments, never as part of the format string, so braces in an error
  // message are copied and not read as placeholders.
  return fmt::format("<span class=\"bad\" id=\"admin\">failed</span> {} {}: {}",
                     EscapeHtml(admin.call), when, EscapeHtml(admin.error));
}

std::string Agent(const StatusView& view) {
  bool up = view.counters.connected;
  std::string last = view.last_master.empty() ? "<span class=\"quiet\">none yet</span>"
                                              : EscapeHtml(view.last_master);
  // One value feeds both the time and the span in the row below, whose label follows the
  // connection state.
  int64_t since = LinkSince(view);
  return "<h2>Agent</h2>\n<table>\n" + Row("Version", EscapeHtml(view.version)) +
         Row("Up for", fmt::format("{} <span class=\"quiet\">since {}</span>",
                                   SpanText(view.now - view.started), UtcText(view.started))) +
         Row("Master", EscapeHtml(view.master)) + Row("Last connected to", last) +
         Row("Connection", up ? "<span class=\"ok\">logged in</span>"
                              : "<span class=\"bad\">not connected</span>") +
         Row(up ? "Connected since" : "Disconnected since",
             fmt::format("<span id=\"link_since\">{}</span> <span class=\"quiet\">({})</span>",
                         UtcText(since), SpanText(view.now - since))) +
         Row("Store", Store(view.counters)) +
         Row("Admin interface", Admin(view.counters.admin, view.now)) + "</table>\n";
}

std::string Seqs(const StatusView& view) {
  std::string out = "<h2>Sequence numbers</h2>\n<table>\n";
  for (const StatusView::Seq& seq : view.seqs) {
    // {0} is used twice, making the setting's name both the heading and the id of the value cell:
    // sync_seq yields id="sync_seq". Names must therefore stay unique within the page.
    out += fmt::format(
        "<tr><th>{0}</th><td class=\"num\" id=\"{0}\">{1}</td><td class=\"quiet\">{2}</td></tr>\n",
        EscapeHtml(seq.name), Number(seq.value), EscapeHtml(seq.help));
  }
  return out + "</table>\n";
}

std::string Since(int64_t since) {
  // A time of 0 means nothing is waiting, so the count stands alone.
  return since ? fmt::format(" <span class=\"quiet\">since {}</span>", UtcText(since)) : "";
}

std::string Owed(const Counters::Snapshot& counters) {
  return "<h2>Work owed</h2>\n<table>\n" +
         Row("Pending site rebuilds",
             fmt::format("<span class=\"num\" id=\"pending_sites\">{}</span>{}",
                         counters.pending_sites, Since(counters.pending_since))) +
         Row("Owed reloads", fmt::format("<span class=\"num\" id=\"owed_reloads\">{}</span>{}",
                                         counters.owed_reloads, Since(counters.owed_since))) +
         "</table>\n";
}

std::string Failure(std::string_view name, const Counters::LastFailure& failure, int64_t now) {
  // The text in what decides whether a failure exists; error is optional detail, and its colon
  // appears only with it.
  if (failure.what.empty()) return Row(name, "<span class=\"quiet\">none since start</span>");
  std::string error = failure.error.empty()
                          ? ""
                          : ": <span class=\"error\">" + EscapeHtml(failure.error) + "</span>";
  return Row(name, fmt::format("<span class=\"bad\">{}</span> at {} <span class=\"quiet\">({} "
                               "ago)</span>{}",
                               EscapeHtml(failure.what), UtcText(failure.at),
                               SpanText(now - failure.at), error));
}

std::string Failures(const StatusView& view) {
  const Counters::Snapshot& c = view.counters;
  return "<h2>Last failures</h2>\n<table>\n" + Failure("Command", c.command, view.now) +
         Failure("Reload", c.reload, view.now) +
         Failure("Upload, access log", c.upload[0], view.now) +
         Failure("Upload, defence log", c.upload[1], view.now) +
         Failure("Refused file", c.refused_file, view.now) + Failure("Store", c.store, view.now) +
         Failure("Login", c.login, view.now) + Failure("Admin call", c.admin_failure, view.now) +
         "</table>\n";
}

// The command the master sends again after every login because it fails.
std::string Failing(const StatusView& view) {
  const Counters::Failing& f = view.counters.failing;
  // Zero failures in a row gives an empty string, so the alert vanishes from the page instead of
  // showing an empty box.
  if (f.times == 0) return "";
  return fmt::format(
      "<p class=\"alert\" id=\"failing\">Command op {} seq {} keeps failing: {} {} in a row "
      "since {} ({} ago). The master sends it again after every login, so the node's "
      "configuration stays behind until it is mended.</p>\n",
      f.op, f.seq, f.times, f.times == 1 ? "time" : "times", UtcText(f.since),
      SpanText(view.now - f.since));
}

using Json = nlohmann::ordered_json;

// Keeps an unread setting (null) apart from a real 0. Both branches are wrapped in Json to give
// the conditional a single type.
Json OrNull(const std::optional<int64_t>& value) { return value ? Json(*value) : Json(nullptr); }

Json FailureJson(const Counters::LastFailure& failure) {
  if (failure.what.empty()) return nullptr;
  // A braced list whose elements are all pairs starting with a string becomes an object in
  // nlohmann::json; an element of another shape would turn the whole into an array.
  return {{"what", failure.what}, {"at", failure.at}, {"error", failure.error}};
}

Json NodeJson(const StatusView::Identity& node) {
  // The same wording as on the page, including the "unknown (number)" form; only an unread kind
  // becomes null.
  std::optional<std::string> kind = KindName(node.kind);
  return {{"uid", OrNull(node.uid)},
          {"sid", OrNull(node.sid)},
          {"nid", OrNull(node.nid)},
          {"kind", kind ? Json(*kind) : Json(nullptr)},
          {"host", node.host}};
}

Json MasterJson(const StatusView& view) {
  return {{"address", view.master},
          {"last_address", view.last_master},
          {"connected", view.counters.connected},
          {"since", LinkSince(view)},
          {"last_login_error", FailureJson(view.counters.login)}};
}

Json FailuresJson(const Counters::Snapshot& c) {
  return {{"command", FailureJson(c.command)},
          {"reload", FailureJson(c.reload)},
          {"access_upload", FailureJson(c.upload[0])},
          {"defence_upload", FailureJson(c.upload[1])},
          {"refused_file", FailureJson(c.refused_file)},
          {"store", FailureJson(c.store)},
          {"login", FailureJson(c.login)},
          {"admin", FailureJson(c.admin_failure)}};
}

Json FailingJson(const Counters::Failing& f) {
  // Null rather than an object with zeros, so a reader can test the field itself.
  if (f.times == 0) return nullptr;
  return {{"op", f.op}, {"seq", f.seq}, {"times", f.times}, {"since", f.since}};
}

}  // namespace

std::string StatusPage(const StatusView& view) {
  // The verdict and any failing command come first, above the details. Each helper closes the
  // elements it opens, so sections can be reordered without breaking the markup.
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<title>qvslave status</title>\n<style>" +
         std::string(kStyle) + "</style>\n</head>\n<body>\n<h1>qvslave " +
         EscapeHtml(view.version) + "</h1>\n" +
         VerdictBlock(Judge(view.counters, view.started, view.now)) + Failing(view) +
         Identity(view) + Agent(view) + Seqs(view) + Owed(view.counters) + Failures(view) +
         fmt::format("<p class=\"quiet\">As of {}.</p>\n</body>\n</html>\n", UtcText(view.now));
}

std::string StatusJson(const StatusView& view) {
  const Counters::Snapshot& c = view.counters;
  Verdict verdict = Judge(c, view.started, view.now);
  // Starts as an explicit object so that a view without sequence numbers yields {} and not null,
  // the value of a default Json.
  Json seqs = Json::object();
  for (const StatusView::Seq& seq : view.seqs) seqs[seq.name] = OrNull(seq.value);
  // The ordered type writes keys in the order given here. Under "store", the error and its time
  // are copied whatever "ok" says, so "ok" tells the present state. Under "admin", "ok" means only
  // that the error is empty; an empty "last_call" marks that no call was made.
  Json out = {
      {"verdict", HealthName(verdict.health)},
      {"reasons", verdict.reasons},
      {"version", view.version},
      {"now", view.now},
      {"started", view.started},
      {"node", NodeJson(view.node)},
      {"master", MasterJson(view)},
      {"store", {{"ok", c.store_ok}, {"error", c.store.what}, {"at", c.store.at}}},
      {"admin",
       {{"last_call", c.admin.call},
        {"at", c.admin.at},
        {"ok", c.admin.error.empty()},
        {"error", c.admin.error}}},
      {"seqs", seqs},
      {"work",
       {{"pending_sites", c.pending_sites},
        {"pending_since", c.pending_since},
        {"owed_reloads", c.owed_reloads},
        {"owed_since", c.owed_since}}},
      {"failing_command", FailingJson(c.failing)},
      {"last_failures", FailuresJson(c)},
  };
  // Site names come from the master: bytes that are no UTF-8 are replaced.
  return out.dump(1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace qv
