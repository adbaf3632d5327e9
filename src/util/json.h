#pragma once
// The JSON rules the master speaks, for every record of the system.
//
// A record declares its members once, as a static Fields() returning a tuple
// of Field / Embed entries; Decode and Encode both walk that declaration:
//
//   struct Redirect {
//     Common common;
//     std::string host;
//     int64_t websocket = 0;
//     static constexpr auto Fields() {
//       return std::tuple{json::Embed(&Redirect::common),
//                         json::Field("host", &Redirect::host),
//                         json::Field("websocket", &Redirect::websocket)};
//     }
//   };
//
// Decoding: a member matches a field by exact key first, then without regard
// to letter case; unknown members are ignored; a missing member leaves the
// field as it was; null leaves it as it was; a wrong JSON type, a fraction or
// an out-of-range number for an integer fails the whole value.
// Encoding: members in declared order, every field present, no spaces,
// "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 as \ufffd.
// Each kind of value has its codec in util/json_codec.h.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/json_codec.h"
#include "util/status.h"

namespace qv::json {

template <class T>
std::string Encode(const T& value) {
  std::string out;
  AppendAny(out, value);
  return out;
}

// A value of any JSON type, such as a reply's "result": a parsed Value
// (its objects written with sorted keys), or a record written once, in its
// declared order.
class AnyValue {
 public:
  AnyValue() = default;  // null
  template <class T>
  requires std::is_constructible_v<Value, T&&> AnyValue(T&& value)
      : value_(std::forward<T>(value)) {}  // NOLINT: any Value fits
  template <Record R>
  static AnyValue Of(const R& record) {
    return Encoded(Encode(record));
  }
  // JSON text this writer produced, written again as it is.
  static AnyValue Encoded(std::string text) {
    AnyValue any;
    any.encoded_ = std::move(text);
    return any;
  }

  // What was decoded, or given as a Value (null for a record).
  const Value& value() const { return value_; }
  Status DecodeJson(const Value& value) {
    value_ = value;
    encoded_.clear();
    return {};
  }
  void EncodeJson(std::string& out) const {
    if (encoded_.empty()) {
      AppendValue(out, value_);
    } else {
      out += encoded_;
    }
  }

 private:
  Value value_;
  std::string encoded_;
};

// Objects and arrays nest at most this deep in a JSON text the agent reads.
// Trees are copied, written and walked recursively, so a deeper text is
// refused as a malformed one is, before any part of it deeper than this is
// built; real texts nest a few levels.
inline constexpr int kMaxNesting = 256;

Result<Value> Parse(std::string_view text);
// The same parse into a tree whose objects keep their keys sorted.
Result<nlohmann::json> ParseSorted(std::string_view text);
std::string TypeName(const Value& value);

// Parses `text` and decodes it into `out`. A plain text is decoded straight
// into a copy, which replaces `out` only when all of it was taken; any other
// goes through the tree, as does every refusal, so `out` ends as the tree
// leaves it.
template <class T>
Status Decode(std::string_view text, T& out) {
  if constexpr (std::is_copy_constructible_v<T>) {
    T decoded = out;
    if (PlainReader in(text); detail::ReadPlain(in, decoded) && in.AtEnd()) {
      out = std::move(decoded);
      return {};
    }
  }
  Result<Value> value = Parse(text);
  if (!value.ok()) return value.status();
  return DecodeValue(*value, out);
}

}  // namespace qv::json
