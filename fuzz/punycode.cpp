// Punycode: every encoding of the input is plain ASCII, and an encoded label
// decodes (by the reference decoder below) to code points that encode back
// to the same label.

#include "render/punycode.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "fuzz_support.h"

namespace {

// The bounds on one digit's threshold: Decode clamps t to kTmin..kTmax, so its weight grows by a
// factor of 10 to 35 for each further digit.
constexpr int64_t kBase = 36, kTmin = 1, kTmax = 26;

// The cast matters where char is signed: bytes from 0x80 up would be negative there and pass the
// comparison.
bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Letters count 0 to 25 in either case and digits 26 to 35, so 'b' and 'B' are both 1 and '3' is
// 29.
std::optional<int64_t> DigitValue(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '0' && c <= '9') return c - '0' + 26;
  return std::nullopt;
}

// The decoding of RFC 3492 section 6.2; none for input it refuses.
std::optional<std::u32string> Decode(std::string_view in) {
  // The last dash splits the label, since the literal part may hold dashes itself. Without a dash
  // there are no literal characters and all of the input is digits.
  size_t dash = in.rfind('-');
  std::u32string out;
  if (dash != std::string_view::npos) {
    for (char c : in.substr(0, dash)) out += static_cast<char32_t>(c);
    in.remove_prefix(dash + 1);
  }
  int64_t n = 0x80, i = 0, bias = 72;
  // One turn reads one number and inserts one code point. For "mnchen-3ya" the digits 29, 24 and 0
  // give i = 29 + 24 * 35 = 869; with 7 possible positions n becomes 128 + 124 = 252 (ü) and i
  // becomes 1, which makes "münchen".
  while (!in.empty()) {
    int64_t old_i = i, w = 1;
    for (int64_t k = kBase;; k += kBase) {
      // Tested before each digit: input may end in the middle of a number, and a digit times a
      // weight of at most 2^40 stays far below the int64_t limit.
      if (in.empty() || w > (int64_t{1} << 40)) return std::nullopt;
      std::optional<int64_t> digit = DigitValue(in.front());
      in.remove_prefix(1);
      if (!digit) return std::nullopt;
      i += *digit * w;
      int64_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
      if (*digit < t) break;
      w *= kBase - t;
    }
    auto count = static_cast<int64_t>(out.size()) + 1;
    // The last step of a turn leaves i at 1 or more, so old_i is 0 for the first number alone.
    bias = qv::adapt(i - old_i, old_i == 0, count);
    n += i / count;
    i %= count;
    if (n > 0x10FFFF) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

// The shortest form for each range: 252 becomes the bytes C3 BC.
std::string Utf8(const std::u32string& points) {
  std::string out;
  for (char32_t cp : points) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// A label that Encode refuses is no finding. The encoded forms are compared, not the input with
// what was decoded. The dereference of points relies on Finding not returning.
void CheckLabel(std::string_view label) {
  qv::Result<std::string> encoded = qv::Encode(label);
  if (!encoded.ok()) return;
  if (!IsAscii(*encoded)) qv::fuzz::Finding("an encoded label is not ASCII");
  std::optional<std::u32string> points = Decode(*encoded);
  if (!points) qv::fuzz::Finding("an encoded label does not decode: " + *encoded);
  qv::Result<std::string> again = qv::Encode(Utf8(*points));
  if (!again.ok() || *again != *encoded) {
    qv::fuzz::Finding("decode and encode again changed the label: " + *encoded);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::QuietLog();
  std::string_view name = qv::fuzz::AsText(data, size);
  CheckLabel(name);
  qv::Result<std::string> domain = qv::EncodeDomain(name);
  if (domain.ok() && !IsAscii(*domain)) qv::fuzz::Finding("an encoded domain is not ASCII");
  // AsciiName is judged only for names that EncodeDomain accepts.
  if (!IsAscii(qv::AsciiName(name)) && domain.ok()) qv::fuzz::Finding("AsciiName is not ASCII");
  return 0;
}
