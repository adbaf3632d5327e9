#pragma once
// What the fuzz targets share: the input as text, a byte stream over a
// buffer, and a finding that stops the run.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/log.h"
#include "wire/package.h"

namespace qv::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The agent's own lines would bury libFuzzer's; silenced once per process.
inline void QuietLog() {
  static const bool quiet = (SetLogSink([](LogStream, std::string_view) {}), true);
  (void)quiet;
}

// A finding: the message, then an abort that libFuzzer records as a crash.
[[noreturn]] inline void Finding(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::abort();
}

// Reads from `in` in pieces of at most `piece` bytes (a socket does not hand
// over whole packages); writes append to `out`.
class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::string_view in, size_t piece = 4096) : in_(in), piece_(piece) {}
  Result<size_t> Read(char* buf, size_t len) override {
    size_t n = std::min({len, in_.size(), piece_});
    in_.copy(buf, n);
    in_.remove_prefix(n);
    return n;
  }
  Result<size_t> Write(const char* buf, size_t len) override {
    out.append(buf, len);
    return len;
  }
  std::string out;

 private:
  std::string_view in_;
  size_t piece_;
};

}  // namespace qv::fuzz
