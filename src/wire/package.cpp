/*
 * Turns packages into frames on a byte stream and back. Writing settles the body first, plain or
 * compressed, because the header sent ahead of it carries its wire size and the compression flag.
 * Reading takes two calls in a fixed order: ReadHeaderSize takes the two size bytes, and
 * ReadPackageWithHeaderSize needs them to read the remaining header, the stream ids and the body.
 * An error can leave the stream in the middle of a frame, where the next bytes no longer start a
 * package.
 */
#include "wire/package.h"

#include <zlib.h>

#include "util/log.h"

namespace qv::wire {

namespace {

// Negative window bits make zlib leave out its own header and checksum; 15 is the 32 KiB window.
// Deflate and Inflate must agree on this value.
constexpr int kRawDeflate = -15;
// Counts the header bytes after the size field: 14 fixed bytes, which leaves room for 252 stream
// ids.
constexpr int kMaxHeaderRest = 1024;

// Writes the highest byte first: 0x0102 in 2 bytes gives 01 02. Bits above the field's width are
// dropped without an error.
void PutBigEndian(std::string& out, uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out += static_cast<char>((value >> shift) & 0xff);
  }
}

// Reads `bytes` big-endian bytes at `pos`; a field cut short reads as zero.
uint64_t GetBigEndian(std::string_view in, size_t& pos, int bytes) {
  if (in.size() < pos + bytes) {
    // Moving to the end makes the later fields read as zero too and keeps `pos` within the input.
    pos = in.size();
    return 0;
  }
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<uint8_t>(in[pos + i]);
  pos += bytes;
  return value;
}

Result<std::string> Deflate(std::string_view body) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kRawDeflate, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Status::Error("deflate init error");
  }
  // deflateBound is the worst-case size, so one Z_FINISH call has room to complete; any result but
  // Z_STREAM_END is a failure.
  std::string out(deflateBound(&zs, body.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Status::Error("deflate error");
  return out;
}

// Inflates a raw DEFLATE stream up to its final block; trailing bytes are
// ignored. The output may not grow past kMaxInflatedSize.
Result<std::string> Inflate(std::string_view body) {
  z_stream zs{};
  if (inflateInit2(&zs, kRawDeflate) != Z_OK) return Status::Error("inflate init error");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  std::string out;
  char chunk[64 * 1024];
  int rc = Z_OK;
  // Z_OK means progress with the final block still ahead. Input that ends early finally allows no
  // progress, which zlib reports as Z_BUF_ERROR.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof(chunk);
    rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = sizeof(chunk) - zs.avail_out;
    // Checked before appending, so excess is limited to one chunk and `out` stays within the
    // limit.
    if (out.size() + produced > kMaxInflatedSize) {
      inflateEnd(&zs);
      return Status::Errorf("inflated body exceeds %d bytes", kMaxInflatedSize);
    }
    out.append(chunk, produced);
  }
  std::string message = zs.msg ? zs.msg : "";
  inflateEnd(&zs);
  if (rc == Z_STREAM_END) return out;
  if (rc == Z_BUF_ERROR) return Status::Error("unexpected EOF");
  return Status::Error("flate: " + (message.empty() ? std::string("corrupt input") : message));
}

}  // namespace

Status WriteAll(ByteStream& conn, std::string_view buf) {
  while (!buf.empty()) {
    Result<size_t> n = conn.Write(buf.data(), buf.size());
    if (!n.ok()) return n.status();
    // Without this, a stream that accepts nothing would keep the loop running forever.
    if (*n == 0) return Status::Error("short write");
    buf.remove_prefix(*n);
  }
  return {};
}

Status readAll(ByteStream& conn, char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    Result<size_t> n = conn.Read(buf + done, len - done);
    if (!n.ok()) return n.status();
    // A stream that ends before the first byte gives "EOF", one that ends partway "unexpected
    // EOF", so callers can tell the two apart.
    if (*n == 0) return Status::Error(done == 0 ? "EOF" : "unexpected EOF");
    done += *n;
  }
  return {};
}

Status WritePackage(ByteStream& conn, const Package& pkg, bool compress,
                    const std::vector<uint32_t>& stream) {
  // The flag is cleared here so that it reflects just what is done to the body below.
  uint16_t op = pkg.Op & ~kCompressedFlag;
  std::string compressed;
  std::string_view body = pkg.Body;
  // A body of 256 bytes goes out plain, one of 257 compressed.
  if (compress && body.size() > kCompressThreshold) {
    Result<std::string> deflated = Deflate(body);
    if (!deflated.ok()) return deflated.status();
    compressed = std::move(*deflated);
    // `body` is now a view of `compressed`, which is declared outside this block to live until the
    // write.
    body = compressed;
    op |= kCompressedFlag;
  }
  std::string header;
  // The size includes its own two bytes: with two stream ids it is 24.
  PutBigEndian(header, 16 + 4 * stream.size(), 2);
  PutBigEndian(header, op, 2);
  PutBigEndian(header, body.size(), 4);
  PutBigEndian(header, static_cast<uint64_t>(pkg.Seq), 8);
  for (uint32_t id : stream) PutBigEndian(header, id, 4);
  Status status = WriteAll(conn, header);
  if (!status.ok() || body.empty()) return status;
  return WriteAll(conn, body);
}

Result<HeaderSizeBytes> ReadHeaderSize(ByteStream& conn) {
  HeaderSizeBytes bytes{};
  Status status = readAll(conn, reinterpret_cast<char*>(bytes.data()), bytes.size());
  if (!status.ok()) return status;
  return bytes;
}

Result<ReceivedPackage> ReadPackageWithHeaderSize(ByteStream& conn, HeaderSizeBytes header_size) {
  // The size is read as signed: 0xFFFF becomes -1 and is refused. A plain header of 16 leaves 14
  // bytes to read.
  auto size = static_cast<int16_t>((header_size[0] << 8) | header_size[1]);
  auto rest = static_cast<int16_t>(size - 2);
  if (rest <= 0 || rest > kMaxHeaderRest) {
    return Status::Errorf("header size [%d] is wrong [%s]\n", size,
                          std::string(reinterpret_cast<const char*>(header_size.data()), 2));
  }
  std::string header(rest, '\0');
  if (!readAll(conn, header.data(), header.size()).ok()) return Status::Error("recv header error");

  size_t pos = 0;
  ReceivedPackage received;
  uint16_t op = GetBigEndian(header, pos, 2);
  auto body_size = static_cast<int32_t>(GetBigEndian(header, pos, 4));
  received.pkg.Seq = static_cast<int64_t>(GetBigEndian(header, pos, 8));
  // What follows the fixed fields is stream ids; a remainder of less than four bytes is ignored.
  while (header.size() - pos >= 4) {
    received.stream.push_back(static_cast<uint32_t>(GetBigEndian(header, pos, 4)));
  }
  // Tested before the body is allocated; the limit itself is accepted.
  if (body_size > kMaxBodySize) return Status::Errorf("body size is too big [%d]", body_size);
  bool compressed = (op & kCompressedFlag) != 0;
  received.pkg.Op = op & ~kCompressedFlag;
  if (body_size <= 0) return received;

  std::string body(body_size, '\0');
  Status status = readAll(conn, body.data(), body.size());
  if (!status.ok()) return status;
  if (compressed) {
    Result<std::string> inflated = Inflate(body);
    if (!inflated.ok()) {
      Printf("package read deflate error [%s]\n", inflated.status().message());
      return inflated.status();
    }
    body = std::move(*inflated);
  }
  received.pkg.Body = std::move(body);
  return received;
}

}  // namespace qv::wire
