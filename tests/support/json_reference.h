#pragma once
// What the JSON tests and the json fuzz target compare with: the library's
// own parse, trees written with the kind of every number, and records.
// Mixed has a member of every kind the decoder knows and can be copied, so
// Decode reads plain texts into it without a tree, and its members all start
// set, so that what a text leaves alone shows.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace qv::json::records {

// The library's throwing parse of `text`: its tree, or its error as Parse
// words it. An object or array nested deeper than kMaxNesting ends it where
// it starts, as a syntax error there would.
inline Result<Value> LibraryParse(std::string_view text) {
  struct TooDeep {};
  auto limit = [](int depth, nlohmann::json::parse_event_t event, const Value&) {
    bool start = event == nlohmann::json::parse_event_t::object_start ||
                 event == nlohmann::json::parse_event_t::array_start;
    if (start && depth >= kMaxNesting) throw TooDeep();  // `depth` counts the enclosing ones
    return true;
  };
  try {
    return Value::parse(text, limit);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    return Status::Error(what.substr(0, what.find("; last read")));
  } catch (const TooDeep&) {
    return Status::Error("nesting deeper than 256 levels");
  }
}

// The tree with every number's kind: the library's == takes 1 and 1u alike.
inline std::string Shape(const Value& value) {
  switch (value.type()) {
    case Value::value_t::object: {
      std::string out = "{";
      for (const auto& [key, member] : value.items()) {
        out += Value(key).dump() + ":" + Shape(member) + ",";
      }
      return out + "}";
    }
    case Value::value_t::array: {
      std::string out = "[";
      for (const Value& member : value) out += Shape(member) + ",";
      return out + "]";
    }
    case Value::value_t::number_unsigned:
      return "u" + value.dump();
    case Value::value_t::number_integer:
      return "i" + value.dump();
    case Value::value_t::number_float:
      return "f" + value.dump();
    default:
      return value.dump();
  }
}

struct Inner {
  int64_t n = 0;
  std::string s;
  static constexpr auto Fields() {
    return std::tuple{Field("n", &Inner::n), Field("s", &Inner::s)};
  }
};

struct Mixed {
  std::string first = "old";
  Inner inner = {9, "inner"};
  int64_t id = 7;
  int64_t upper_id = 7;
  int32_t small = 7;
  uint16_t port = 8;
  uint64_t big = 9;
  bool flag = true;
  double ratio = 0.5;
  std::vector<std::string> list = {"old"};
  std::vector<int64_t> numbers = {5};
  std::optional<Inner> maybe = Inner{1, "maybe"};
  std::map<std::string, int64_t> counts = {{"old", 1}};
  Value any = Value::object({{"old", 1}});
  Inner nested = {2, "nested"};
  static constexpr auto Fields() {
    return std::tuple{Field("first", &Mixed::first),     Embed(&Mixed::inner),
                      Field("id", &Mixed::id),           Field("ID", &Mixed::upper_id),
                      Field("small", &Mixed::small),     Field("port", &Mixed::port),
                      Field("big", &Mixed::big),         Field("flag", &Mixed::flag),
                      Field("ratio", &Mixed::ratio),     Field("list", &Mixed::list),
                      Field("numbers", &Mixed::numbers), Field("maybe", &Mixed::maybe),
                      Field("counts", &Mixed::counts),   Field("any", &Mixed::any),
                      Field("nested", &Mixed::nested)};
  }
};

}  // namespace qv::json::records
