// JSON reading: Parse must take exactly what the library takes, into the
// same tree, and Decode must leave a record as decoding that tree does, with
// the same refusal, whether or not it read the text without the tree.

#include "util/json.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "fuzz_support.h"

namespace {

using qv::json::Field;
using qv::json::Value;

struct Inner {
  int64_t n = 1;
  std::string s = "s";
  static constexpr auto Fields() {
    return std::tuple{Field("n", &Inner::n), Field("s", &Inner::s)};
  }
};

struct Record {
  std::string name = "name";
  Inner inner;
  int64_t id = 2;
  int64_t upper_id = 3;
  int32_t small = 4;
  uint16_t port = 5;
  bool flag = true;
  double ratio = 0.5;
  std::vector<std::string> list = {"a"};
  std::vector<int64_t> numbers = {6};
  std::optional<Inner> maybe = Inner{};
  Value any = Value::object();
  Inner nested;
  static constexpr auto Fields() {
    return std::tuple{Field("name", &Record::name),    qv::json::Embed(&Record::inner),
                      Field("id", &Record::id),        Field("ID", &Record::upper_id),
                      Field("small", &Record::small),  Field("port", &Record::port),
                      Field("flag", &Record::flag),    Field("ratio", &Record::ratio),
                      Field("list", &Record::list),    Field("numbers", &Record::numbers),
                      Field("maybe", &Record::maybe),  Field("any", &Record::any),
                      Field("nested", &Record::nested)};
  }
};

// Equal trees with every number of the same kind.
bool SameTree(const Value& a, const Value& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto x = a.items().begin(), y = b.items().begin(); x != a.items().end(); ++x, ++y) {
      if (x.key() != y.key() || !SameTree(x.value(), y.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameTree(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

void CheckParse(std::string_view text) {
  std::optional<Value> library;
  std::string refusal;
  try {
    library = Value::parse(text);
  } catch (const nlohmann::json::exception& e) {
    refusal = e.what();
  }
  qv::Result<Value> parsed = qv::json::Parse(text);
  if (library.has_value() != parsed.ok()) qv::fuzz::Finding("taken by one parser only");
  if (library && !SameTree(*library, *parsed)) qv::fuzz::Finding("another tree");
  if (!library && parsed.status().message() != refusal.substr(0, refusal.find("; last read"))) {
    qv::fuzz::Finding("another refusal: " + parsed.status().message());
  }
}

void CheckDecode(std::string_view text) {
  Record direct, tree;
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
