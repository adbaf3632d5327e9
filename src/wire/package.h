#pragma once
// Package framing: a 16-byte big-endian header (plus optional 4-byte stream
// ids) followed by the body, raw-DEFLATE compressed above 256 bytes when the
// connection's compression switch is on.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/byte_stream.h"
#include "util/status.h"

namespace qv::wire {

struct Package {
  uint16_t Op = 0;  // bit 15 never set in memory
  int64_t Seq = 0;
  std::string Body;  // uncompressed
};

inline constexpr int64_t kMaxBodySize = 16777216;  // on the wire
// An inflated body may not grow past this; larger is an error, not an
// allocation failure.
inline constexpr size_t kMaxInflatedSize = 64u << 20;
inline constexpr size_t kCompressThreshold = 256;
inline constexpr uint16_t kCompressedFlag = 0x8000;

using HeaderSizeBytes = std::array<uint8_t, 2>;

struct ReceivedPackage {
  std::vector<uint32_t> stream;
  Package pkg;
};

Status WriteAll(ByteStream& conn, std::string_view buf);
Status readAll(ByteStream& conn, char* buf, size_t len);

Status WritePackage(ByteStream& conn, const Package& pkg, bool compress,
                    const std::vector<uint32_t>& stream = {});
Result<HeaderSizeBytes> ReadHeaderSize(ByteStream& conn);
Result<ReceivedPackage> ReadPackageWithHeaderSize(ByteStream& conn, HeaderSizeBytes header_size);

}  // namespace qv::wire
