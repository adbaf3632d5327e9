#include "services/status_page.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <string_view>
#include <utility>

#include "util/strings.h"

namespace qv {
namespace {

constexpr char kStyle[] =
    "body{font:15px/1.45 sans-serif;margin:1.5em 2em;color:#1d1d1f;background:#fff}"
    "h1{font-size:1.5em;margin:0 0 .8em}"
    "h2{font-size:1.1em;margin:1.4em 0 .4em;border-bottom:1px solid #ccc}"
    "table{border-collapse:collapse}"
    "th,td{text-align:left;padding:.15em 1.2em .15em 0;vertical-align:top}"
    "th{font-weight:600;white-space:nowrap}"
    ".num{font-family:monospace;font-size:1.1em}"
    ".ok{color:#17692c}.bad{color:#b00020;font-weight:600}.quiet{color:#777}"
    ".alert{border:2px solid #b00020;background:#fdecee;padding:.6em 1em;margin:0 0 1em}";

std::string UtcTime(int64_t seconds) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", fmt::gmtime(static_cast<std::time_t>(seconds)));
}

// "2d 3h 4m 5s", leading zero units left out.
std::string Span(int64_t seconds) {
  seconds = std::max<int64_t>(seconds, 0);
  const std::pair<int64_t, char> units[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}};
  std::string out;
  for (const auto& [size, unit] : units) {
    if (seconds >= size || !out.empty()) out += fmt::format("{}{} ", seconds / size, unit);
    seconds %= size;
  }
  return out + fmt::format("{}s", seconds);
}

std::string Row(std::string_view name, const std::string& cell) {
  return fmt::format("<tr><th>{}</th><td>{}</td></tr>\n", name, cell);
}

// Broken: the file cannot be used as a database; the agent waits for it.
std::string Store(const Counters::Snapshot& counters) {
  if (counters.store_ok) return "<span class=\"ok\" id=\"store\">ok</span>";
  return "<span class=\"bad\" id=\"store\">broken</span> " + EscapeHtml(counters.store.what) +
         " <span class=\"quiet\">(retried until it is mended)</span>";
}

std::string Agent(const StatusView& view) {
  bool up = view.counters.connected;
  std::string last = view.last_master.empty() ? "<span class=\"quiet\">none yet</span>"
                                              : EscapeHtml(view.last_master);
  return "<h2>Agent</h2>\n<table>\n" + Row("Version", EscapeHtml(view.version)) +
         Row("Up for", fmt::format("{} <span class=\"quiet\">since {}</span>",
                                   Span(view.now - view.started), UtcTime(view.started))) +
         Row("Master", EscapeHtml(view.master)) + Row("Last connected to", last) +
         Row("Connection", up ? "<span class=\"ok\">logged in</span>"
                              : "<span class=\"bad\">not connected</span>") +
         Row("Store", Store(view.counters)) + "</table>\n";
}

std::string Seqs(const StatusView& view) {
  std::string out = "<h2>Sequence numbers</h2>\n<table>\n";
  for (const StatusView::Seq& seq : view.seqs) {
    out += fmt::format(
        "<tr><th>{0}</th><td class=\"num\" id=\"{0}\">{1}</td><td class=\"quiet\">{2}</td></tr>\n",
        EscapeHtml(seq.name), seq.value, EscapeHtml(seq.help));
  }
  return out + "</table>\n";
}

std::string Owed(const Counters::Snapshot& counters) {
  return "<h2>Work owed</h2>\n<table>\n" +
         Row("Pending site rebuilds",
             fmt::format("<span class=\"num\" id=\"pending_sites\">{}</span>",
                         counters.pending_sites)) +
         Row("Owed reloads", fmt::format("<span class=\"num\" id=\"owed_reloads\">{}</span>",
                                         counters.owed_reloads)) +
         "</table>\n";
}

std::string Failure(std::string_view name, const Counters::LastFailure& failure, int64_t now) {
  if (failure.what.empty()) return Row(name, "<span class=\"quiet\">none since start</span>");
  return Row(name,
             fmt::format("<span class=\"bad\">{}</span> at {} <span class=\"quiet\">({} "
                         "ago)</span>",
                         EscapeHtml(failure.what), UtcTime(failure.at), Span(now - failure.at)));
}

std::string Failures(const StatusView& view) {
  const Counters::Snapshot& c = view.counters;
  return "<h2>Last failures</h2>\n<table>\n" + Failure("Command", c.command, view.now) +
         Failure("Reload", c.reload, view.now) +
         Failure("Upload, access log", c.upload[0], view.now) +
         Failure("Upload, defence log", c.upload[1], view.now) +
         Failure("Refused file", c.refused_file, view.now) + Failure("Store", c.store, view.now) +
         "</table>\n";
}

// The command the master sends again after every login because it fails.
std::string Failing(const StatusView& view) {
  const Counters::Failing& f = view.counters.failing;
  if (f.times == 0) return "";
  return fmt::format(
      "<p class=\"alert\" id=\"failing\">Command op {} seq {} keeps failing: {} {} in a row "
      "since {} ({} ago). The master sends it again after every login, so the node's "
      "configuration stays behind until it is mended.</p>\n",
      f.op, f.seq, f.times, f.times == 1 ? "time" : "times", UtcTime(f.since),
      Span(view.now - f.since));
}

}  // namespace

std::string StatusPage(const StatusView& view) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<title>qvslave status</title>\n<style>" +
         std::string(kStyle) + "</style>\n</head>\n<body>\n<h1>qvslave " +
         EscapeHtml(view.version) + "</h1>\n" + Failing(view) + Agent(view) + Seqs(view) +
         Owed(view.counters) + Failures(view) +
         fmt::format("<p class=\"quiet\">As of {}.</p>\n</body>\n</html>\n", UtcTime(view.now));
}

}  // namespace qv
