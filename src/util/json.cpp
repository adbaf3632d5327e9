/*
 * Turns JSON text into trees and trees back into text. Parse first tries PlainReader, a strict
 * cursor over the text that gives up with a bare false. On any refusal the text is parsed again
 * from its start by the library's parser through DomBuilder, which also supplies the error
 * message. Writing runs the other way: AppendValue walks a tree recursively and adds to the
 * caller's string. Both directions share Utf8Length, so reader and writer agree on which byte
 * sequences are valid.
 */
#include "util/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace qv::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Length(std::string_view s, size_t i, unsigned& code) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte alone decides the length; a continuation byte (0x80 to 0xBF) cannot start a
  // sequence and gives 0.
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || c > 0xF4 || i + len > s.size()) return 0;
  // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three, 0x07
  // for four.
  code = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    code = (code << 6) | (d & 0x3F);
  }
  // Smallest code each length may carry, indexed by len. It refuses overlong forms: C0 80 decodes
  // to 0, which is below 0x80.
  static constexpr unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kMin[len] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return len;
}

void AppendObjectSorted(std::string& out, const Value& value) {
  // Pointers into the object's own keys, valid because value is not changed while they are in use.
  std::vector<const std::string*> keys;
  for (const auto& item : value.items()) keys.push_back(&item.key());
  std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
  out += '{';
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ',';
    AppendQuoted(out, *keys[i]);
    out += ':';
    AppendValue(out, value.at(*keys[i]));
  }
  out += '}';
}

// The library's own tree builder, keeping the first error's text instead of
// throwing it: refused texts are common (an empty setting), and a throw costs
// more than the parse. It stops at the first object or array nested deeper
// than kMaxNesting.
template <class Tree>
class DomBuilder : public nlohmann::detail::json_sax_dom_parser<Tree> {
  using Base = nlohmann::detail::json_sax_dom_parser<Tree>;

 public:
  explicit DomBuilder(Tree& root) : Base(root, false) {}

  // Enter comes first, so a container that is too deep never reaches Base; returning false from an
  // event stops the parse.
  bool start_object(std::size_t size) { return Enter() && Base::start_object(size); }
  bool start_array(std::size_t size) { return Enter() && Base::start_array(size); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

  // Hides the base's handler of the same name. The parser calls it through the DomBuilder type
  // itself, so no virtual function is needed.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    if (message_.empty()) message_ = error.what();
    return false;
  }
  const std::string& message() const { return message_; }

 private:
  bool Enter() {
    // With a limit of 256, the 256th open container passes and the 257th sets the message.
    if (++depth_ <= kMaxNesting) return true;
    message_ = "nesting deeper than " + std::to_string(kMaxNesting) + " levels";
    return false;
  }

  std::string message_;
  int depth_ = 0;
};

template <class Tree>
Result<Tree> ParseTree(std::string_view text) {
  Tree value;
  DomBuilder<Tree> builder(value);
  if (Tree::sax_parse(text, &builder)) return value;
  // The parser quotes the text it stopped at, which may be part of a key;
  // the position is enough.
  const std::string& message = builder.message();
  // Without that marker find returns npos and substr keeps the whole message, as with the nesting
  // error.
  return Status::Error(message.substr(0, message.find("; last read")));
}

// A character a string holds as it is: ASCII, neither a control character,
// a quote nor a backslash.
bool IsPlainChar(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
}

// The character of a one-letter escape; 0 for "u" and anything else.
char Unescape(char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

}  // namespace

// --- the plain reader -------------------------------------------------------

bool PlainReader::ReadValue(Value& out, int depth) {
  SkipSpace();
  if (at_ == text_.size()) return false;
  switch (text_[at_]) {
    case '{':
      return depth < kMaxDepth && ReadObject(out, depth + 1);
    case '[':
      return depth < kMaxDepth && ReadArray(out, depth + 1);
    case '"': {
      std::string text;
      if (!ReadString(text)) return false;
      out = std::move(text);
      return true;
    }
    case 't':
    case 'f': {
      bool flag = false;
      if (!ReadBool(flag)) return false;
      out = flag;
      return true;
    }
    case 'n':
      out = nullptr;
      return TakeNull();
    default: {
      bool negative = false;
      uint64_t magnitude = 0;
      if (!ReadInteger(negative, magnitude)) return false;
      if (negative) {
        // Negative numbers are stored as signed and all others as unsigned, the split that
        // DecodeInt tests for.
        out = -static_cast<int64_t>(magnitude);
      } else {
        out = magnitude;
      }
      return true;
    }
  }
}

bool PlainReader::ReadObject(Value& out, int depth) {
  ++at_;
  out = Value::object();
  if (Take('}')) return true;
  do {
    std::string key;
    // The value is read in place into the member that out[key] finds or creates. A repeated key
    // therefore keeps its first position and takes the last value: {"a":1,"b":2,"a":3} gives a=3,
    // b=2.
    if (!ReadString(key) || !Take(':') || !ReadValue(out[key], depth)) return false;
  } while (Take(','));
  return Take('}');
}

bool PlainReader::ReadArray(Value& out, int depth) {
  ++at_;
  out = Value::array();
  if (Take(']')) return true;
  do {
    // A null placeholder is added first so that the item is built in place. In "[1,]" the read
    // after the comma meets ']' and fails.
    out.push_back(nullptr);
    if (!ReadValue(out.back(), depth)) return false;
  } while (Take(','));
  return Take(']');
}

// Appends to out without clearing it, so the caller must pass an empty string.
bool PlainReader::ReadString(std::string& out) {
  if (!Take('"')) return false;
  while (at_ < text_.size()) {
    unsigned char c = static_cast<unsigned char>(text_[at_]);
    if (c == '"') {
      ++at_;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (++at_ == text_.size()) return false;
      char escaped = Unescape(text_[at_++]);
      if (escaped == 0) return false;
      out += escaped;
    } else if (c < 0x80) {
      // c is already known to be plain, so the run is scanned from the next byte and copied in one
      // append.
      size_t end = at_ + 1;
      while (end < text_.size() && IsPlainChar(text_[end])) ++end;
      out.append(text_.substr(at_, end - at_));
      at_ = end;
    } else {
      unsigned code = 0;
      size_t length = Utf8Length(text_, at_, code);
      if (length == 0) return false;
      out.append(text_.substr(at_, length));
      at_ += length;
    }
  }
  return false;
}

bool PlainReader::ReadInteger(bool& negative, uint64_t& magnitude) {
  SkipSpace();
  negative = Next('-');
  size_t start = at_;
  magnitude = 0;
  for (; at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; ++at_) {
    // A long run of digits may wrap, which is defined for unsigned types; the digit count is
    // checked after the loop.
    magnitude = magnitude * 10 + static_cast<uint64_t>(text_[at_] - '0');
  }
  size_t digits = at_ - start;
  // Refuses "-" alone, too many digits and leading zeros: "0" passes, "01" does not.
  if (digits == 0 || digits > kMaxDigits || (digits > 1 && text_[start] == '0')) return false;
  // In "1.5" the loop stops at the point, and the number is refused rather than cut to 1.
  return at_ == text_.size() || (text_[at_] != '.' && text_[at_] != 'e' && text_[at_] != 'E');
}

bool PlainReader::ReadBool(bool& out) {
  SkipSpace();
  out = at_ < text_.size() && text_[at_] == 't';
  return ReadWord(out ? "true" : "false");
}

bool PlainReader::TakeNull() {
  SkipSpace();
  return ReadWord("null");
}

bool PlainReader::ReadWord(std::string_view word) {
  // substr shortens at the end of the text, so "nul" simply fails to match. On a mismatch the
  // cursor stays put, which lets a caller try TakeNull first and then another kind.
  if (text_.substr(at_, word.size()) != word) return false;
  at_ += word.size();
  return true;
}

// A failed Take has still skipped the space but not the character after it.
bool PlainReader::Take(char c) {
  SkipSpace();
  return Next(c);
}

bool PlainReader::AtEnd() {
  SkipSpace();
  return at_ == text_.size();
}

void PlainReader::SkipSpace() {
  while (at_ < text_.size() &&
         (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
    ++at_;
  }
}

bool PlainReader::Next(char c) {
  if (at_ == text_.size() || text_[at_] != c) return false;
  ++at_;
  return true;
}

// --- writing and parsing ---------------------------------------------------

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  // The loop has no step of its own: each branch advances i by the bytes it consumed.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': AppendEscape(out, c); break;
        default:
          if (c < 0x20) {
            AppendEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    unsigned code = 0;
    size_t len = Utf8Length(s, i, code);
    if (len == 0) {
      // Replaces one bad byte and resumes at the next, so a sequence cut after two of its three
      // bytes gives two replacements.
      out += "\\ufffd";
      ++i;
    } else if (code == 0x2028 || code == 0x2029) {
      AppendEscape(out, code);
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out += '"';
}

void AppendDouble(std::string& out, double value) {
  // JSON has no text for NaN or infinity.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  double magnitude = std::fabs(value);
  // Zero is kept out of the small range, so it prints as 0; 1e-6 is still written as a plain
  // decimal, 1e21 with an exponent.
  bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buf[64];
  // Without a precision to_chars gives the shortest digits that read back as the same value;
  // within the fixed range they fit easily in buf.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, end);
  // Exponents are written without a leading zero: 1e-07 becomes 1e-7.
  size_t e = text.find("e-0");
  // Matches a two-digit exponent at the very end. In "1e-07" e is 1 and the size 5, so the 0 at
  // index 3 goes.
  if (e != std::string::npos && e + 4 == text.size()) text.erase(e + 2, 1);
  out += text;
}

void AppendValue(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::value_t::object: AppendObjectSorted(out, value); break;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, item);
      }
      out += ']';
      break;
    }
    case Value::value_t::string: AppendQuoted(out, value.get_ref<const std::string&>()); break;
    case Value::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_integer: out += std::to_string(value.get<int64_t>()); break;
    case Value::value_t::number_unsigned: out += std::to_string(value.get<uint64_t>()); break;
    case Value::value_t::number_float: AppendDouble(out, value.get<double>()); break;
    default: out += "null"; break;
  }
}

Result<Value> Parse(std::string_view text) {
  Value value;
  // AtEnd refuses trailing text such as "1 2". A half-filled value is dropped, since ParseTree
  // builds its own.
  if (PlainReader plain(text); plain.ReadValue(value) && plain.AtEnd()) return value;
  return ParseTree<Value>(text);
}

Result<nlohmann::json> ParseSorted(std::string_view text) {
  return ParseTree<nlohmann::json>(text);
}

std::string TypeName(const Value& value) {
  // type_name says "number" for every numeric kind, which would not explain why 1.5 cannot become
  // an integer.
  return value.is_number_float() ? "fraction" : value.type_name();
}

namespace detail {

// The value itself stays out of the text: it may be a secret, or large.
Status TypeError(const Value& value, std::string_view want) {
  return Status::Error("cannot decode " + TypeName(value) + " into " + std::string(want));
}

Status DecodeInt(const Value& value, int64_t min, uint64_t max, int64_t& out) {
  if (value.is_number_unsigned()) {
    uint64_t number = value.get<uint64_t>();
    if (number > max) return TypeError(value, "integer (out of range)");
    // For a uint64_t target a number above the int64_t maximum turns negative here, and the
    // caller's cast back to its type restores it.
    out = static_cast<int64_t>(number);
    return {};
  }
  // is_number_integer is also true for unsigned values, so the unsigned test has to come first.
  if (value.is_number_integer()) {
    int64_t number = value.get<int64_t>();
    // The sign is checked before the cast, because a negative number cast to uint64_t would exceed
    // any smaller max. For int8_t, -128 passes and -129 fails.
    if (number < min || (number > 0 && static_cast<uint64_t>(number) > max)) {
      return TypeError(value, "integer (out of range)");
    }
    out = number;
    return {};
  }
  return TypeError(value, "integer");
}

}  // namespace detail
}  // namespace qv::json
