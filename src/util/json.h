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

#include <algorithm>
#include <cstdint>
#include <limits>
#include <concepts>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_reader.h"
#include "util/status.h"
#include "util/strings.h"

namespace qv::json {

// Parsed JSON that keeps member order; used for "any value" fields too.
using Value = nlohmann::ordered_json;

template <class R, class T>
struct FieldDef {
  std::string_view key;
  T R::*member;
};
template <class R, class T>
constexpr FieldDef<R, T> Field(std::string_view key, T R::*member) {
  return {key, member};
}

// A record whose members are promoted into the enclosing object.
template <class R, class T>
struct EmbedDef {
  T R::*member;
};
template <class R, class T>
constexpr EmbedDef<R, T> Embed(T R::*member) {
  return {member};
}

template <class T>
concept Record = requires { T::Fields(); };

// A type that codes itself, e.g. a polymorphic payload chosen at run time.
template <class T>
concept SelfCoded = requires(T& in, const T& out, const Value& value, std::string& text) {
  { in.DecodeJson(value) } -> std::same_as<Status>;
  out.EncodeJson(text);
};

template <class T>
constexpr bool kIsUniquePtr = false;
template <class T>
constexpr bool kIsUniquePtr<std::unique_ptr<T>> = true;

// --- encoding -------------------------------------------------------------

void AppendQuoted(std::string& out, std::string_view text);
void AppendValue(std::string& out, const Value& value);  // objects with sorted keys
void AppendDouble(std::string& out, double value);

template <class T>
void AppendAny(std::string& out, const T& value);

template <Record R>
void AppendFields(std::string& out, const R& record, bool& first) {
  std::apply(
      [&](const auto&... defs) {
        auto one = [&](const auto& def) {
          using Def = std::decay_t<decltype(def)>;
          if constexpr (requires { def.key; }) {
            if (!first) out += ',';
            first = false;
            AppendQuoted(out, def.key);
            out += ':';
            AppendAny(out, record.*(def.member));
          } else {
            static_assert(sizeof(Def) > 0);
            AppendFields(out, record.*(def.member), first);
          }
        };
        (one(defs), ...);
      },
      R::Fields());
}

template <class T>
void AppendAny(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendDouble(out, value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendQuoted(out, value);
  } else if constexpr (std::is_same_v<T, Value>) {
    AppendValue(out, value);
  } else if constexpr (Record<T>) {
    out += '{';
    bool first = true;
    AppendFields(out, value, first);
    out += '}';
  } else if constexpr (SelfCoded<T>) {
    value.EncodeJson(out);
  } else if constexpr (kIsUniquePtr<T>) {
    if (value) {
      AppendAny(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (requires { value.has_value(); }) {
    if (value.has_value()) {
      AppendAny(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (requires { value.begin()->second; }) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value) {
      if (!first) out += ',';
      first = false;
      AppendQuoted(out, key);
      out += ':';
      AppendAny(out, item);
    }
    out += '}';
  } else {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ',';
      first = false;
      AppendAny(out, item);
    }
    out += ']';
  }
}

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
    requires std::is_constructible_v<Value, T&&>
  AnyValue(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: any Value fits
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

// --- decoding -------------------------------------------------------------

// Objects and arrays nest at most this deep in a JSON text the agent reads.
// Trees are copied, written and walked recursively, so a deeper text is
// refused as a malformed one is, before any part of it deeper than this is
// built; real texts nest a few levels.
inline constexpr int kMaxNesting = 256;

Result<Value> Parse(std::string_view text);
// The same parse into a tree whose objects keep their keys sorted.
Result<nlohmann::json> ParseSorted(std::string_view text);
std::string TypeName(const Value& value);

template <class T>
Status DecodeValue(const Value& value, T& out);

namespace detail {

Status TypeError(const Value& value, std::string_view want);
Status DecodeInt(const Value& value, int64_t min, uint64_t max, int64_t& out);

// Hands the field of `record` named `key` (exactly, or without regard to
// letter case when `fold`) to `decode`, and sets `found`.
template <Record R, class Decode>
Status WithMember(R& record, std::string_view key, bool fold, bool& found, const Decode& decode) {
  Status status;
  std::apply(
      [&](const auto&... defs) {
        auto one = [&](const auto& def) {
          if (found) return;
          if constexpr (requires { def.key; }) {
            if (def.key == key || (fold && EqualFold(def.key, key))) {
              found = true;
              status = decode(record.*(def.member));
            }
          } else {
            status = WithMember(record.*(def.member), key, fold, found, decode);
          }
        };
        (one(defs), ...);
      },
      R::Fields());
  return status;
}

// Hands the field a member's key names to `decode`: an exact match first,
// then one without regard to case; `found` says whether a field has that name.
template <Record R, class Decode>
Status ForMember(R& record, std::string_view key, bool& found, const Decode& decode) {
  found = false;
  Status status = WithMember(record, key, false, found, decode);
  if (!found) status = WithMember(record, key, true, found, decode);
  return status;
}

}  // namespace detail

template <class T>
Status DecodeValue(const Value& value, T& out) {
  if (value.is_null()) return {};
  if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return detail::TypeError(value, "bool");
    out = value.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    int64_t number = 0;
    Status status = detail::DecodeInt(value, std::numeric_limits<T>::min(),
                                      std::numeric_limits<T>::max(), number);
    if (!status.ok()) return status;
    out = static_cast<T>(number);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number()) return detail::TypeError(value, "number");
    out = value.get<double>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return detail::TypeError(value, "string");
    out = value.get<std::string>();
  } else if constexpr (std::is_same_v<T, Value>) {
    out = value;
  } else if constexpr (Record<T>) {
    if (!value.is_object()) return detail::TypeError(value, "object");
    for (const auto& item : value.items()) {
      const std::string& key = item.key();
      const Value& member = item.value();
      bool found = false;
      Status status = detail::ForMember(
          out, key, found, [&member](auto& field) { return DecodeValue(member, field); });
      if (!status.ok()) return Status::Error("field \"" + key + "\": " + status.message());
    }
  } else if constexpr (SelfCoded<T>) {
    return out.DecodeJson(value);
  } else if constexpr (kIsUniquePtr<T>) {
    // Decodes into the pointee; an empty pointer gets a fresh one when it can.
    using Item = typename T::element_type;
    if (!out) {
      if constexpr (std::is_abstract_v<Item>) {
        return Status::Error("no record to decode into");
      } else {
        out = std::make_unique<Item>();
      }
    }
    return DecodeValue(value, *out);
  } else if constexpr (requires { out.has_value(); }) {
    typename T::value_type item{};
    Status status = DecodeValue(value, item);
    if (!status.ok()) return status;
    out = std::move(item);
  } else if constexpr (requires { out.begin()->second; }) {
    if (!value.is_object()) return detail::TypeError(value, "object");
    T result;
    for (const auto& [key, member] : value.items()) {
      Status status = DecodeValue(member, result[key]);
      if (!status.ok()) return status;
    }
    out = std::move(result);
  } else {
    if (!value.is_array()) return detail::TypeError(value, "array");
    T result;
    for (const auto& member : value) {
      typename T::value_type item{};
      Status status = DecodeValue(member, item);
      if (!status.ok()) return status;
      result.push_back(std::move(item));
    }
    out = std::move(result);
  }
  return {};
}

namespace detail {

// DecodeValue straight from a plain text, without its tree. False, with
// `out` in any state, for whatever DecodeValue would refuse or this reader
// does not take; then the tree decides. A record whose keys repeat goes to
// the tree too: its members then come in another order.
template <class T>
bool ReadPlain(PlainReader& in, T& out) {
  if (in.TakeNull()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    return in.ReadBool(out);
  } else if constexpr (std::is_integral_v<T>) {
    bool negative = false;
    uint64_t magnitude = 0;
    if (!in.ReadInteger(negative, magnitude)) return false;
    if (negative) {
      auto number = -static_cast<int64_t>(magnitude);
      if (number < static_cast<int64_t>(std::numeric_limits<T>::min())) return false;
      out = static_cast<T>(number);
    } else {
      if (magnitude > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(magnitude);
    }
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.clear();
    return in.ReadString(out);
  } else if constexpr (std::is_same_v<T, Value>) {
    return in.ReadValue(out);
  } else if constexpr (Record<T>) {
    if (!in.Take('{')) return false;
    if (in.Take('}')) return true;
    std::vector<std::string> keys;
    do {
      std::string key;
      if (!in.ReadString(key) || !in.Take(':')) return false;
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) return false;
      bool found = false;
      Status read = ForMember(out, key, found, [&in](auto& field) {
        return ReadPlain(in, field) ? Status() : Status::Error("left to the tree");
      });
      Value ignored;
      if (!read.ok() || (!found && !in.ReadValue(ignored))) return false;
      keys.push_back(std::move(key));
    } while (in.Take(','));
    return in.Take('}');
  } else if constexpr (requires { out.has_value(); }) {
    typename T::value_type item{};
    if (!ReadPlain(in, item)) return false;
    out = std::move(item);
    return true;
  } else if constexpr (
      requires { out.push_back(*out.begin()); } && !requires { out.begin()->second; }) {
    if (!in.Take('[')) return false;
    T result;
    if (!in.Take(']')) {
      do {
        typename T::value_type item{};
        if (!ReadPlain(in, item)) return false;
        result.push_back(std::move(item));
      } while (in.Take(','));
      if (!in.Take(']')) return false;
    }
    out = std::move(result);
    return true;
  } else {
    return false;  // fractions, maps, pointers and self-coded values: the tree's
  }
}

}  // namespace detail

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
