#pragma once
// The byte stream the package framing reads and writes.

#include <cstddef>

#include "util/status.h"

namespace qv {

// Read returns the number of bytes read (0 only at end of stream); Write the
// number written.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual Result<size_t> Read(char* buf, size_t len) = 0;
  virtual Result<size_t> Write(const char* buf, size_t len) = 0;
};

}  // namespace qv
