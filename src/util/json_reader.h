#pragma once
// A reader of the JSON texts that make up nearly all of the traffic: objects
// and arrays of strings, integers of up to 18 digits and the literals.
// Every step answers false for anything else (a fraction, an exponent, a \u
// escape, deep nesting, any error), and the caller then leaves the whole
// text to the library's parser, whose trees and error texts stay the
// reference. What it reads is what the library would read.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qv::json {

class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : text_(text) {}

  // The tree the library's own builder makes, duplicate keys included (the
  // first place, the last value).
  bool ReadValue(nlohmann::ordered_json& out, int depth = 0);
  bool ReadString(std::string& out);
  // A negative integer, as the library's signed kind, or any other.
  bool ReadInteger(bool& negative, uint64_t& magnitude);
  bool ReadBool(bool& out);
  // Takes "null" when it comes next.
  bool TakeNull();

  // The brackets of an object ('{', '}') or array ('[', ']'), the ','
  // between members and the ':' after a key; each takes the white space
  // before it and is taken only when it comes next.
  bool Take(char c);
  // Only white space is left.
  bool AtEnd();

 private:
  static constexpr int kMaxDepth = 64;      // deeper texts go to the library, which needs no stack
  static constexpr size_t kMaxDigits = 18;  // any 18 digits fit 64 bits

  bool ReadObject(nlohmann::ordered_json& out, int depth);
  bool ReadArray(nlohmann::ordered_json& out, int depth);
  bool ReadWord(std::string_view word);
  void SkipSpace();
  bool Next(char c);

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace qv::json
