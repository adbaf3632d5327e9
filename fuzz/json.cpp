// JSON reading: Parse must take exactly what the library takes, into the
// same tree, and Decode must leave a record as decoding that tree does, with
// the same refusal, whether or not it read the text without the tree.

#include "util/json.h"

#include "fuzz_support.h"
#include "json_reference.h"

namespace {

using qv::json::Value;
using qv::json::records::LibraryParse;
using qv::json::records::Mixed;
using qv::json::records::Shape;

void CheckParse(std::string_view text) {
  qv::Result<Value> library = LibraryParse(text), parsed = qv::json::Parse(text);
  if (library.ok() != parsed.ok()) qv::fuzz::Finding("taken by one parser only");
  if (library.ok() && Shape(*library) != Shape(*parsed)) qv::fuzz::Finding("another tree");
  if (!library.ok() && parsed.status().message() != library.status().message()) {
    qv::fuzz::Finding("another refusal: " + parsed.status().message());
  }
}

void CheckDecode(std::string_view text) {
  Mixed direct, tree;
  qv::Status got = qv::json::Decode(text, direct);
  qv::Result<Value> parsed = qv::json::Parse(text);
  qv::Status want = parsed.ok() ? qv::json::DecodeValue(*parsed, tree) : parsed.status();
  if (got.ok() != want.ok() || got.message() != want.message()) {
    qv::fuzz::Finding("another outcome: " + got.message() + " / " + want.message());
  }
  if (qv::json::Encode(direct) != qv::json::Encode(tree)) qv::fuzz::Finding("another record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::QuietLog();
  std::string_view text = qv::fuzz::AsText(data, size);
  CheckParse(text);
  CheckDecode(text);
  return 0;
}
