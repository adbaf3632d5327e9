// The sink's redaction over the lines a full synchronisation prints: every
// command's "job" and "handling package" lines, beside the bound of copying
// the same text (what the log module does with each line anyway).

#include <fmt/format.h>
#include <fmt/printf.h>

#include <chrono>
#include <string>
#include <vector>

#include "util/log.h"
#include "workload.h"

namespace qv::bench {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> Lines() {
  std::vector<std::string> lines;
  int64_t seq = 0;
  (void)ForEachCommand(Workload{}, [&](const BenchCommand& c) {
    std::string body = CommandBody(c).dump();
    lines.push_back(fmt::sprintf("\tjob op=[%d] seq=[%d] sync=[2] body [%s]\n", c.op, ++seq, body));
    lines.push_back(fmt::sprintf("\thandling package,msg=%s\n", body));
  });
  return lines;
}

// Seconds for `fn` over every line, the best of three passes.
template <class Fn>
double Time(const std::vector<std::string>& lines, Fn fn) {
  double best = 1e9;
  size_t sink = 0;
  for (int pass = 0; pass < 3; ++pass) {
    auto start = Clock::now();
    for (const std::string& line : lines) sink += fn(line).size();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  if (sink == 0) fmt::print("no output\n");
  return best;
}

}  // namespace
}  // namespace qv::bench

int main() {
  using namespace qv::bench;
  std::vector<std::string> lines = Lines();
  size_t bytes = 0;
  for (const std::string& line : lines) bytes += line.size();
  double redact = Time(lines, [](const std::string& line) { return qv::RedactSecrets(line); });
  double copy = Time(lines, [](const std::string& line) { return std::string(line); });
  double commands = static_cast<double>(lines.size()) / 2;
  fmt::print(
      "redaction at the sink, {} lines of a full synchronisation ({:.1f} MB): {:.3f} s, "
      "{:.0f} ns per command; bound (copying the lines): {:.3f} s, {:.0f} ns per command\n",
      lines.size(), bytes / 1e6, redact, redact / commands * 1e9, copy, copy / commands * 1e9);
  return 0;
}
