/*
 * Exercises the package reader and writer against an in-memory stream, so a test can state exact
 * wire bytes and check how far the reader advanced. Header and RawDeflate build input without the
 * code under test, and ReadPackage chains the two read calls in the order they need: the size
 * bytes first, then the rest of the header and the body. Write tests compare output bytes, read
 * tests feed hand-made input, and one test sends the writer's output back through the reader.
 */
#include "wire/package.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "test_support.h"

namespace qv::wire {
namespace {

// In-memory byte stream: reads from `in` at most `chunk` bytes at a time,
// appends writes to `out`; a write fails once `fail_write_after` writes
// have been made.
struct MemStream : ByteStream {
  std::string in;
  // Next unread byte of `in`. Tests compare it with the header size to show that nothing further
  // was consumed.
  size_t pos = 0;
  size_t chunk = SIZE_MAX;
  std::string out;
  int writes = 0;
  // The default -1 never equals the write counter, which starts at 0, so no write fails unless a
  // test sets this.
  int fail_write_after = -1;

  Result<size_t> Read(char* buf, size_t len) override {
    // At the end of `in` this gives 0 bytes with an ok result, so end of input reaches the reader
    // as a zero count and not as an error.
    size_t n = std::min({len, chunk, in.size() - pos});
    in.copy(buf, n, pos);
    pos += n;
    return n;
  }
  Result<size_t> Write(const char* buf, size_t len) override {
    if (writes++ == fail_write_after) return Status::Error("broken pipe");
    // `chunk` caps writes as well, so a writer has to loop until the whole buffer is taken.
    size_t n = std::min(len, chunk);
    out.append(buf, n);
    return n;
  }
};

// Emits 16 bytes in big-endian order whatever `size` claims, so a caller can declare a longer
// header and append stream ids, or cut the result short. For op 500 (0x01f4), `put` shifts by 8 to
// give 01 and then by 0 to give f4.
std::string Header(int16_t size, uint16_t op, int32_t body_size, int64_t seq) {
  std::string h;
  auto put = [&](uint64_t v, int bytes) {
    for (int s = (bytes - 1) * 8; s >= 0; s -= 8) h += static_cast<char>((v >> s) & 0xff);
  };
  put(static_cast<uint16_t>(size), 2);
  put(op, 2);
  put(static_cast<uint32_t>(body_size), 4);
  put(static_cast<uint64_t>(seq), 8);
  return h;
}

std::string RawDeflate(const std::string& data) {
  z_stream zs{};
  // Negative window bits select raw DEFLATE, without the zlib header and checksum trailer. The
  // output buffer is sized by deflateBound, which lets the single Z_FINISH call below complete the
  // stream.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = data.size();
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = out.size();
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Result<ReceivedPackage> ReadPackage(MemStream& s) {
  Result<HeaderSizeBytes> size = ReadHeaderSize(s);
  if (!size.ok()) return size.status();
  return ReadPackageWithHeaderSize(s, *size);
}

TEST(WritePackageTest, KeepAliveIsSixteenBytes) {
  MemStream s;
  ASSERT_TRUE(WritePackage(s, Package{4, 0, ""}, true).ok());
  // Size 0x0010, op 4, then twelve zero bytes for body size and sequence. The explicit length is
  // needed because the literal contains NULs.
  EXPECT_EQ(s.out, std::string("\x00\x10\x00\x04", 4) + std::string(12, '\0'));
  EXPECT_EQ(s.writes, 1);  // no body write
}

TEST(WritePackageTest, HeaderFieldsBigEndian) {
  MemStream s;
  ASSERT_TRUE(WritePackage(s, Package{500, -2, "abc"}, false, {7, 0x01020304}).ok());
  // Two stream ids add 8 bytes to the 16-byte header, hence size 0x18. Op 500 is 0x01f4, and
  // sequence -2 goes out in two's complement.
  EXPECT_EQ(s.out, std::string("\x00\x18\x01\xf4\x00\x00\x00\x03", 8) +
                       std::string("\xff\xff\xff\xff\xff\xff\xff\xfe", 8) +
                       std::string("\x00\x00\x00\x07\x01\x02\x03\x04", 8) + "abc");
}

TEST(WritePackageTest, CompressionThreshold) {
  struct Case {
    size_t body_size;
    bool compress;
    bool expect_compressed;
  } cases[] = {{256, true, false}, {257, true, true}, {100000, false, false}, {0, true, false}};
  // Length 256 stays plain and 257 is the first to be compressed; 100000 shows that size alone
  // does nothing when `compress` is false.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body_size);
    std::string body(c.body_size, 'x');
    MemStream s;
    ASSERT_TRUE(WritePackage(s, Package{9, 1, body}, c.compress).ok());
    // The uint8_t casts stop a byte such as 0x80 from being sign-extended where char is signed,
    // which would spoil the combined value.
    auto op = static_cast<uint16_t>((uint8_t(s.out[2]) << 8) | uint8_t(s.out[3]));
    uint32_t body_size = (uint8_t(s.out[4]) << 24) | (uint8_t(s.out[5]) << 16) |
                         (uint8_t(s.out[6]) << 8) | uint8_t(s.out[7]);
    // No stream ids are sent, so the header is 16 bytes. The size field counts bytes on the wire,
    // which means the compressed length when the body is compressed.
    EXPECT_EQ(body_size, s.out.size() - 16);
    if (c.expect_compressed) {
      EXPECT_EQ(op, 9 | 0x8000);
      // This is a byte-for-byte match, so RawDeflate's level, window, memory and strategy settings
      // have to stay equivalent to the writer's.
      EXPECT_EQ(s.out.substr(16), RawDeflate(body));
    } else {
      EXPECT_EQ(op, 9);
      EXPECT_EQ(s.out.substr(16), body);
    }
  }
}

TEST(WritePackageTest, FailedHeaderWriteSkipsBody) {
  MemStream s;
  // Zero fails the very first write. The counter staying at 1 then shows that the body write was
  // not even attempted.
  s.fail_write_after = 0;
  Status status = WritePackage(s, Package{9, 1, "body"}, false);
  EXPECT_EQ(status.message(), "broken pipe");
  EXPECT_EQ(s.writes, 1);
  EXPECT_TRUE(s.out.empty());
}

TEST(PackageTest, RoundTripThroughPartialReadsAndWrites) {
  MemStream s;
  // Three bytes per call splits the header in the middle of its fields, so both directions must
  // cope with short transfers. The 5000-byte body is above the 256-byte threshold, so it also
  // passes through compression.
  s.chunk = 3;
  std::string body(5000, 'q');
  ASSERT_TRUE(WritePackage(s, Package{29002, 77, body}, true, {1, 2}).ok());
  s.in = s.out;
  Result<ReceivedPackage> got = ReadPackage(s);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->pkg.Op, 29002);
  EXPECT_EQ(got->pkg.Seq, 77);
  EXPECT_EQ(got->pkg.Body, body);
  EXPECT_EQ(got->stream, (std::vector<uint32_t>{1, 2}));
}

TEST(ReadPackageTest, HeaderSizeLimits) {
  struct Case {
    int16_t size;
    bool accepted;
  } cases[] = {{2, false}, {0, false}, {-1, false}, {1027, false}, {1026, true}, {3, true}};
  // The size counts its own two bytes, so 3 is the smallest value accepted, and 1026 leaves 1024
  // bytes after the size field.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    MemStream s;
    // Only the two size bytes come from Header. The zeros after them decode as op 0 with an empty
    // body, so an accepted case consumes exactly `size` bytes.
    s.in = Header(c.size, 9, 0, 5).substr(0, 2) + std::string(2000, '\0');
    Result<ReceivedPackage> got = ReadPackage(s);
    if (c.accepted) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(s.pos, static_cast<size_t>(c.size));
      continue;
    }
    // The text carries the two raw bytes, NULs included.
    auto hi = static_cast<char>(static_cast<uint16_t>(c.size) >> 8);
    // For 1027, which is 0x0403, `hi` is 4 and `lo` is 3; for -1 both are 0xff.
    auto lo = static_cast<char>(c.size & 0xff);
    std::string want = "header size [" + std::to_string(c.size) + "] is wrong [" + hi + lo + "]\n";
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), want);
    EXPECT_EQ(s.pos, 2u);  // nothing more read
  }
}

TEST(ReadPackageTest, ShortHeaderFieldsReadAsZero) {
  MemStream s;
  s.in = std::string("\x00\x05\x00\x09\x00", 5);  // op 9, one byte of BodySize
  Result<ReceivedPackage> got = ReadPackage(s);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->pkg.Op, 9);
  EXPECT_EQ(got->pkg.Seq, 0);
  EXPECT_TRUE(got->pkg.Body.empty());
}

TEST(ReadPackageTest, StreamIds) {
  struct Case {
    int16_t size;
    std::vector<uint32_t> ids;
  } cases[] = {{22, {0x0a0b0c0d}}, {24, {0x0a0b0c0d, 0x01020304}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    MemStream s;
    std::string ids("\x0a\x0b\x0c\x0d\x01\x02\x03\x04", 8);
    // Size 22 leaves six id bytes: one whole id and two bytes that form none. Those two must still
    // be consumed, or the body would start with them instead of "{}".
    s.in = Header(c.size, 4, 2, 3) + ids.substr(0, c.size - 16) + "{}";
    Result<ReceivedPackage> got = ReadPackage(s);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->stream, c.ids);
    EXPECT_EQ(got->pkg.Body, "{}");
    EXPECT_EQ(s.pos, s.in.size());
  }
}

TEST(ReadPackageTest, BodySizeLimitIsCheckedBeforeTheBody) {
  MemStream s;
  // One byte over 16 MiB (16777216). Only three body bytes follow, so a reader that tried the body
  // first would report an early end instead of the limit.
  s.in = Header(16, 9, 16777217, 1) + "xyz";
  Result<ReceivedPackage> got = ReadPackage(s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "body size is too big [16777217]");
  EXPECT_EQ(s.pos, 16u);

  MemStream big;
  big.in = Header(16, 9, 16777216, 1) + std::string(16777216, 'b');
  got = ReadPackage(big);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->pkg.Body.size(), 16777216u);
}

TEST(ReadPackageTest, NegativeBodySizeGivesEmptyBody) {
  MemStream s;
  // The bytes after the header stay unread, so the position stops at 16.
  s.in = Header(16, 9, -5, 1) + "rest";
  Result<ReceivedPackage> got = ReadPackage(s);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->pkg.Body.empty());
  EXPECT_EQ(s.pos, 16u);
}

TEST(ReadPackageTest, CompressionFlag) {
  std::string body = "{\"name\":\"" + std::string(400, 'a') + "\"}";
  std::string deflated = RawDeflate(body);

  MemStream flagged;
  // The top bit of the op marks a compressed body: 0x8009 on the wire comes back as op 9 with the
  // body inflated.
  flagged.in = Header(16, 0x8000 | 9, deflated.size(), 4) + deflated;
  Result<ReceivedPackage> got = ReadPackage(flagged);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->pkg.Op, 9);
  EXPECT_EQ(got->pkg.Body, body);

  MemStream plain;
  // The same bytes without the bit must come back unchanged, so the decision rests on the flag and
  // not on the content.
  plain.in = Header(16, 9, deflated.size(), 4) + deflated;
  got = ReadPackage(plain);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->pkg.Op, 9);
  EXPECT_EQ(got->pkg.Body, deflated);
}

// A raw DEFLATE stream of `mib` MiB of 'z', made from one fully flushed
// (self-contained) 1 MiB segment repeated, so big inputs stay cheap to build.
std::string DeflatedMiB(int mib) {
  std::string chunk(1u << 20, 'z');
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is meant for a single finishing call, so spare room is added for the flush
  // marker.
  std::string segment(deflateBound(&zs, chunk.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(chunk.data());
  zs.avail_in = chunk.size();
  zs.next_out = reinterpret_cast<Bytef*>(segment.data());
  zs.avail_out = segment.size();
  // A full flush ends on a byte boundary and resets the match history, so no copy of the segment
  // refers back to the one before it.
  deflate(&zs, Z_FULL_FLUSH);
  segment.resize(zs.total_out);
  char last[64];
  zs.next_out = reinterpret_cast<Bytef*>(last);
  zs.avail_out = sizeof(last);
  // The final block is produced apart from the segment because it ends the stream, so it may
  // appear only once, after the last repetition.
  deflate(&zs, Z_FINISH);
  std::string final_block(last, sizeof(last) - zs.avail_out);
  deflateEnd(&zs);
  std::string out;
  for (int i = 0; i < mib; ++i) out += segment;
  return out + final_block;
}

TEST(ReadPackageTest, InflatedBodyMayExceedWireLimitButNotMemoryBound) {
  MemStream s;
  std::string deflated = DeflatedMiB(20);  // over 16 MiB once inflated
  s.in = Header(16, 0x8000 | 12, deflated.size(), 1) + deflated;
  Result<ReceivedPackage> got = ReadPackage(s);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->pkg.Body, std::string(20u << 20, 'z'));

  test::CaptureLog log;
  MemStream huge;
  // 65 MiB is 68157440 bytes, just over the bound of 67108864 (64 MiB), while the compressed form
  // stays far below the wire limit.
  deflated = DeflatedMiB(65);
  huge.in = Header(16, 0x8000 | 12, deflated.size(), 1) + deflated;
  got = ReadPackage(huge);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "inflated body exceeds 67108864 bytes");
  EXPECT_EQ(log.Out(), "package read deflate error [inflated body exceeds 67108864 bytes]\n");
}

TEST(ReadPackageTest, BadDeflatePrintsAndFails) {
  test::CaptureLog log;
  MemStream s;
  // The low three bits of 0xff announce a final block of the reserved type 3, so inflating fails
  // on the first byte.
  std::string garbage("\xff\xff\xff\xff", 4);
  s.in = Header(16, 0x8000 | 9, garbage.size(), 1) + garbage;
  Result<ReceivedPackage> got = ReadPackage(s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(log.Out(), "package read deflate error [" + got.status().message() + "]\n");
  EXPECT_NE(got.status().message().find("flate"), std::string::npos);

  test::CaptureLog log2;
  MemStream truncated;
  // The header declares exactly these five bytes, so the wire read succeeds and the early end is
  // found while inflating.
  std::string cut = RawDeflate(std::string(1000, 'x') + "tail").substr(0, 5);
  truncated.in = Header(16, 0x8000 | 9, cut.size(), 1) + cut;
  got = ReadPackage(truncated);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "unexpected EOF");
}

TEST(ReadPackageTest, StreamEndsEarly) {
  // An end before any byte is a plain "EOF", while one size byte of two is "unexpected EOF". A
  // header cut after 10 of its 16 bytes has its own message, and 3 body bytes of 10 give
  // "unexpected EOF" again.
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {"", "EOF"},
      {std::string("\x00", 1), "unexpected EOF"},
      {Header(16, 9, 0, 0).substr(0, 10), "recv header error"},
      {Header(16, 9, 10, 0) + "abc", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    MemStream s;
    s.in = c.input;
    Result<ReceivedPackage> got = ReadPackage(s);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), c.error);
  }
}

}  // namespace
}  // namespace qv::wire
