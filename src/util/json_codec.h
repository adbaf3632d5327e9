#pragma once
// One codec per kind of value: Codec<T> holds, side by side, how a T is
//   Append  written,
//   Decode  taken from a parsed tree (never null: null leaves the value),
//   Read    taken straight from a plain text (null already taken), false
//           for whatever Decode would refuse or the plain reader does not
//           take; the tree then decides. A kind without Read is the tree's.
// AppendAny, DecodeValue and detail::ReadPlain pick the codec and hold the
// rules every kind shares.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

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
concept Record = requires {
  T::Fields();
};

// A type that codes itself, e.g. a polymorphic payload chosen at run time.
template <class T>
concept SelfCoded = requires(T& in, const T& out, const Value& value, std::string& text) {
  { in.DecodeJson(value) } -> std::same_as<Status>;
  out.EncodeJson(text);
};

template <class T>
concept Optional = requires(const T& value) {
  value.has_value();
};
template <class T>
concept Map = requires(const T& value) {
  value.begin()->second;
};
template <class T>
concept Sequence = std::ranges::range<T> && !Map<T>;

void AppendQuoted(std::string& out, std::string_view text);
void AppendValue(std::string& out, const Value& value);  // objects with sorted keys
void AppendDouble(std::string& out, double value);

template <class T>
struct Codec;

template <class T>
void AppendAny(std::string& out, const T& value) {
  Codec<T>::Append(out, value);
}

template <class T>
Status DecodeValue(const Value& value, T& out) {
  if (value.is_null()) return {};
  return Codec<T>::Decode(value, out);
}

namespace detail {

// DecodeValue straight from a plain text, without its tree. False, with
// `out` in any state, for whatever DecodeValue would refuse or this reader
// does not take; then the tree decides.
template <class T>
bool ReadPlain(PlainReader& in, T& out) {
  if (in.TakeNull()) return true;
  if constexpr (requires { Codec<T>::Read(in, out); }) {
    return Codec<T>::Read(in, out);
  } else {
    return false;
  }
}

Status TypeError(const Value& value, std::string_view want);
Status DecodeInt(const Value& value, int64_t min, uint64_t max, int64_t& out);

// Each member of `record`, embedded ones in place, as "key":value.
template <Record R>
void AppendFields(std::string& out, const R& record, bool& first) {
  std::apply(
      [&](const auto&... defs) {
        auto one = [&](const auto& def) {
          if constexpr (requires { def.key; }) {
            if (!first) out += ',';
            first = false;
            AppendQuoted(out, def.key);
            out += ':';
            AppendAny(out, record.*(def.member));
          } else {
            AppendFields(out, record.*(def.member), first);
          }
        };
        (one(defs), ...);
      },
      R::Fields());
}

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

// --- the codecs -------------------------------------------------------------

template <>
struct Codec<bool> {
  static void Append(std::string& out, bool value) { out += value ? "true" : "false"; }
  static Status Decode(const Value& value, bool& out) {
    if (!value.is_boolean()) return detail::TypeError(value, "bool");
    out = value.get<bool>();
    return {};
  }
  static bool Read(PlainReader& in, bool& out) { return in.ReadBool(out); }
};

// A fraction or a number out of the range of T fails.
template <std::integral T>
struct Codec<T> {
  static void Append(std::string& out, T value) { out += std::to_string(value); }
  static Status Decode(const Value& value, T& out) {
    int64_t number = 0;
    Status status = detail::DecodeInt(value, std::numeric_limits<T>::min(),
                                      std::numeric_limits<T>::max(), number);
    if (status.ok()) out = static_cast<T>(number);
    return status;
  }
  static bool Read(PlainReader& in, T& out) {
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
  }
};

// Written as the shortest text that reads back; read from the tree only.
template <std::floating_point T>
struct Codec<T> {
  static void Append(std::string& out, T value) { AppendDouble(out, value); }
  static Status Decode(const Value& value, T& out) {
    if (!value.is_number()) return detail::TypeError(value, "number");
    out = value.get<double>();
    return {};
  }
};

template <>
struct Codec<std::string> {
  static void Append(std::string& out, const std::string& value) { AppendQuoted(out, value); }
  static Status Decode(const Value& value, std::string& out) {
    if (!value.is_string()) return detail::TypeError(value, "string");
    out = value.get<std::string>();
    return {};
  }
  static bool Read(PlainReader& in, std::string& out) {
    out.clear();
    return in.ReadString(out);
  }
};

// Any JSON value, its objects written with sorted keys.
template <>
struct Codec<Value> {
  static void Append(std::string& out, const Value& value) { AppendValue(out, value); }
  static Status Decode(const Value& value, Value& out) {
    out = value;
    return {};
  }
  static bool Read(PlainReader& in, Value& out) { return in.ReadValue(out); }
};

// An object: members in declared order; a member matches a field by exact
// key, else without regard to case; members of no field are skipped.
template <Record R>
struct Codec<R> {
  static void Append(std::string& out, const R& record) {
    out += '{';
    bool first = true;
    detail::AppendFields(out, record, first);
    out += '}';
  }
  static Status Decode(const Value& value, R& out) {
    if (!value.is_object()) return detail::TypeError(value, "object");
    for (const auto& item : value.items()) {
      const std::string& key = item.key();
      const Value& member = item.value();
      bool found = false;
      Status status = detail::ForMember(
          out, key, found, [&member](auto& field) { return DecodeValue(member, field); });
      if (!status.ok()) return Status::Error("field \"" + key + "\": " + status.message());
    }
    return {};
  }
  // A record whose keys repeat goes to the tree: its members then come in
  // another order.
  static bool Read(PlainReader& in, R& out) {
    if (!in.Take('{')) return false;
    if (in.Take('}')) return true;
    std::vector<std::string> keys;
    keys.reserve(8);  // records of the traffic have a few members
    do {
      std::string key;
      if (!in.ReadString(key) || !in.Take(':')) return false;
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) return false;
      bool found = false;
      Status read = detail::ForMember(out, key, found, [&in](auto& field) {
        return detail::ReadPlain(in, field) ? Status() : Status::Error("left to the tree");
      });
      Value ignored;
      if (!read.ok() || (!found && !in.ReadValue(ignored))) return false;
      keys.push_back(std::move(key));
    } while (in.Take(','));
    return in.Take('}');
  }
};

// Read from the tree only.
template <SelfCoded T>
requires(!Record<T>) struct Codec<T> {
  static void Append(std::string& out, const T& value) { value.EncodeJson(out); }
  static Status Decode(const Value& value, T& out) { return out.DecodeJson(value); }
};

// Null when empty; decodes into the pointee, which an empty pointer gets
// fresh when it can. Read from the tree only.
template <class T>
struct Codec<std::unique_ptr<T>> {
  static void Append(std::string& out, const std::unique_ptr<T>& value) {
    if (value) {
      AppendAny(out, *value);
    } else {
      out += "null";
    }
  }
  static Status Decode(const Value& value, std::unique_ptr<T>& out) {
    if (!out) {
      if constexpr (std::is_abstract_v<T>) {
        return Status::Error("no record to decode into");
      } else {
        out = std::make_unique<T>();
      }
    }
    return DecodeValue(value, *out);
  }
};

// Null when empty; a value replaces the whole of the old one.
template <Optional T>
struct Codec<T> {
  static void Append(std::string& out, const T& value) {
    if (value.has_value()) {
      AppendAny(out, *value);
    } else {
      out += "null";
    }
  }
  static Status Decode(const Value& value, T& out) {
    typename T::value_type item{};
    Status status = DecodeValue(value, item);
    if (status.ok()) out = std::move(item);
    return status;
  }
  static bool Read(PlainReader& in, T& out) {
    typename T::value_type item{};
    if (!detail::ReadPlain(in, item)) return false;
    out = std::move(item);
    return true;
  }
};

// An object; written in the map's order, read from the tree only.
template <Map T>
struct Codec<T> {
  static void Append(std::string& out, const T& value) {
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
  }
  static Status Decode(const Value& value, T& out) {
    if (!value.is_object()) return detail::TypeError(value, "object");
    T result;
    for (const auto& [key, member] : value.items()) {
      Status status = DecodeValue(member, result[key]);
      if (!status.ok()) return status;
    }
    out = std::move(result);
    return {};
  }
};

// An array; a value replaces the whole of the old one.
template <Sequence T>
struct Codec<T> {
  static void Append(std::string& out, const T& value) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ',';
      first = false;
      AppendAny(out, item);
    }
    out += ']';
  }
  static Status Decode(const Value& value, T& out) {
    if (!value.is_array()) return detail::TypeError(value, "array");
    T result;
    for (const auto& member : value) {
      typename T::value_type item{};
      Status status = DecodeValue(member, item);
      if (!status.ok()) return status;
      result.push_back(std::move(item));
    }
    out = std::move(result);
    return {};
  }
  static bool Read(PlainReader& in, T& out) {
    if (!in.Take('[')) return false;
    T result;
    if (!in.Take(']')) {
      do {
        typename T::value_type item{};
        if (!detail::ReadPlain(in, item)) return false;
        result.push_back(std::move(item));
      } while (in.Take(','));
      if (!in.Take(']')) return false;
    }
    out = std::move(result);
    return true;
  }
};

}  // namespace qv::json
