// Package framing from raw bytes: every package of the input is read as the
// connection reads it (compressed bodies inflated); one that reads is written
// again and must read back the same.

#include "wire/package.h"

#include "fuzz_support.h"

namespace {

using qv::Result;
using qv::fuzz::MemoryStream;
using qv::wire::ReceivedPackage;

Result<ReceivedPackage> ReadOne(MemoryStream& in) {
  Result<qv::wire::HeaderSizeBytes> size = qv::wire::ReadHeaderSize(in);
  if (!size.ok()) return size.status();
  return qv::wire::ReadPackageWithHeaderSize(in, *size);
}

void CheckRoundTrip(const ReceivedPackage& got) {
  MemoryStream out({});
  if (!qv::wire::WritePackage(out, got.pkg, true, got.stream).ok()) {
    qv::fuzz::Finding("a package read could not be written");
  }
  MemoryStream again(out.out);
  Result<ReceivedPackage> back = ReadOne(again);
  if (!back.ok()) qv::fuzz::Finding("a written package does not read: " + back.status().message());
  if (back->pkg.Op != got.pkg.Op || back->pkg.Seq != got.pkg.Seq ||
      back->pkg.Body != got.pkg.Body || back->stream != got.stream) {
    qv::fuzz::Finding("a package changed on its way through the framing");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::QuietLog();
  if (size == 0) return 0;
  // The first byte sets how much one read of the stream hands over.
  MemoryStream in(qv::fuzz::AsText(data + 1, size - 1), 1 + data[0]);
  for (;;) {
    Result<ReceivedPackage> got = ReadOne(in);
    if (!got.ok()) return 0;
    CheckRoundTrip(*got);
  }
}
