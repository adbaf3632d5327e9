#pragma once
// Diagnostics. Every line goes through one mutex so lines of different threads
// never interleave. Printf writes the exact text given (no time stamp, no added
// line feed); StdLog is the standard error logger with its date prefix.
// Lines are written by a background writer, in order, within moments; the
// process's exit (ExitProcess or a return from main) writes what is left.

#include <fmt/printf.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

enum class LogStream { kOut, kErr };

void WriteLog(LogStream stream, std::string_view text);

// Writes what `text` returns, as Printf would, but calls it on the log
// writer's thread: for a line that costs more to make than to hand over (a
// command's body with its secrets masked). Lines keep their order; `text`
// must own everything it reads, about `holds` bytes, which count against the
// bound of what may wait to be written.
void PrintLater(std::function<std::string()> text, size_t holds = 0);

template <class... Args>
void Printf(const char* format, const Args&... args) {
  WriteLog(LogStream::kOut, fmt::sprintf(format, args...));
}

// "YYYY/MM/DD HH:MM:SS " + text, with a line feed added when missing.
void StdLogLine(std::string_view text);
template <class... Args>
void StdLog(const char* format, const Args&... args) {
  StdLogLine(fmt::sprintf(format, args...));
}

// Replaces the values of the secret members "skey", "passwd", "salt", "key",
// "sslkey" and "signkey" (any letter case, any depth, also inside string
// values that hold JSON themselves) of a JSON text; everything else is kept
// byte for byte.
std::string MaskSecrets(std::string_view json_text);

// The non-empty string values MaskSecrets would mask in a JSON text, for
// masking them where they reappear in other text; none when it is not JSON.
std::vector<std::string> SecretValues(std::string_view json_text);
// `text` with each of `values` replaced by "******" wherever it occurs.
std::string MaskValues(std::string text, std::vector<std::string> values);

// Replaces private-key blocks (PEM "PRIVATE KEY") and the values of secret
// query parameters ("skey=", "passwd=", "salt=") with "******"; any other
// text comes back byte for byte. Every line written through this module
// passes it, whatever code printed it.
std::string RedactSecrets(std::string_view line);
// Whether `line` may hold what RedactSecrets replaces; when false it would
// come back unchanged.
bool NeedsRedaction(std::string_view line);

// Ends the process at once from any thread: writes `message` (if any) to
// the real stderr (never to a log sink), flushes both streams and calls _Exit.
[[noreturn]] void ExitProcess(int status, std::string_view message = {});

// One line written while a LogCapture was active.
struct LoggedLine {
  LogStream stream;
  std::string text;
};

// Keeps what this thread writes while it lives instead of writing it: a
// site build's plan holds the lines its decisions print until it is applied.
// Captures nest; the innermost one keeps the lines.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines kept so far, oldest first; the capture goes on with none.
  std::vector<LoggedLine> Take() { return std::exchange(lines_, {}); }

 private:
  friend void WriteLog(LogStream stream, std::string_view text);
  LogCapture* outer_;
  std::vector<LoggedLine> lines_;
};

// Tests capture the output here; a null function restores the real streams.
using LogSink = std::function<void(LogStream, std::string_view)>;
void SetLogSink(LogSink sink);

}  // namespace qv
