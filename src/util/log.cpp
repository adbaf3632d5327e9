#include "util/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "util/strings.h"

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

constexpr std::string_view kMask = "\"******\"";

bool IsSecretKey(std::string_view key) {
  return EqualFold(key, "skey") || EqualFold(key, "passwd") || EqualFold(key, "salt");
}

// Index just past the JSON string starting at `i` (which holds the quote).
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Index just past the JSON value starting at `i`.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && std::string_view(",}] \t\r\n").find(s[i]) == std::string_view::npos) {
    ++i;
  }
  return i;
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && std::string_view(" \t\r\n").find(s[i]) != std::string_view::npos) ++i;
  return i;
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

std::string MaskSecrets(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '"') {
      out += s[i++];
      continue;
    }
    size_t end = SkipString(s, i);
    std::string_view token = s.substr(i, end - i);
    out += token;
    i = end;
    size_t colon = SkipSpace(s, i);
    if (token.size() < 2 || colon >= s.size() || s[colon] != ':' ||
        !IsSecretKey(token.substr(1, token.size() - 2))) {
      continue;
    }
    size_t value = SkipSpace(s, colon + 1);
    out += s.substr(i, value - i);
    out += kMask;
    i = SkipValue(s, value);
  }
  return out;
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
