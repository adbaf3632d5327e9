#include "util/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace qv {
namespace {

std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}

LogSink& Sink() {
  static LogSink sink;
  return sink;
}

}  // namespace

void WriteLog(LogStream stream, std::string_view text) {
  std::lock_guard lock(LogMutex());
  if (Sink()) {
    Sink()(stream, text);
    return;
  }
  FILE* out = stream == LogStream::kOut ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void StdLogLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = prefix;
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  WriteLog(LogStream::kErr, line);
}

void ExitProcess(int status, std::string_view message) {
  if (!message.empty()) {
    // Straight to the process's stderr: the last words must reach it.
    std::lock_guard lock(LogMutex());
    std::string text(message);
    if (text.back() != '\n') text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void SetLogSink(LogSink sink) {
  std::lock_guard lock(LogMutex());
  Sink() = std::move(sink);
}

}  // namespace qv
