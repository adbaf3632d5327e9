#include "render/punycode.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace qv {
namespace {

constexpr int64_t kBase = 36;
constexpr int64_t kTmin = 1;
constexpr int64_t kTmax = 26;
constexpr int64_t kSkew = 38;
constexpr int64_t kDamp = 700;
constexpr int64_t kInitialBias = 72;
constexpr int64_t kInitialN = 128;
constexpr char32_t kReplacement = 0xFFFD;

// Length of the UTF-8 sequence at `i`, 0 when it is not valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
size_t SequenceLength(std::string_view s, size_t i, char32_t& cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  size_t length = 0;
  // Bounds for the second byte, narrowed for four leads: E0 and F0 raise the lower one to shut out
  // overlong forms, ED lowers the upper one to shut out surrogates, F4 to stay within U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The length test must come first, as it keeps the byte reads inside the string.
  if (i + length > s.size() || byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 1; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  return length;
}

// Each invalid byte becomes one U+FFFD.
std::vector<char32_t> DecodeUtf8(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto lead = static_cast<unsigned char>(s[i]);
    char32_t cp = lead;
    size_t length = lead < 0x80 ? 1 : SequenceLength(s, i, cp);
    if (length == 0) {
      cp = kReplacement;
      length = 1;
    }
    out.push_back(cp);
    i += length;
  }
  return out;
}

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char Digit(int64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Appends `q` as a generalized variable-length integer for the given bias.
void AppendNumber(std::string& out, int64_t q, int64_t bias) {
  for (int64_t k = kBase;; k += kBase) {
    // Example: 745 at bias 72 has thresholds 1, 1 and 26, giving digits 10, 21 and 0, written
    // "kva".
    int64_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
    if (q < t) break;
    out += Digit(t + (q - t) % (kBase - t));
    q = (q - t) / (kBase - t);
  }
  out += Digit(q);
}

}  // namespace

int64_t adapt(int64_t delta, bool first, int64_t numchars) {
  // `numchars` must be above zero; Encode passes h + 1.
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / numchars;
  int64_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

// Code points are at most U+10FFFF, so 64-bit arithmetic cannot overflow for
// any label that fits in memory; the error result is kept for the callers'
// fall-back to the unconverted name.
Result<std::string> Encode(std::string_view label) {
  std::vector<char32_t> points = DecodeUtf8(label);
  std::string out;
  for (char32_t cp : points) {
    if (cp < 0x80) out += static_cast<char>(cp);
  }
  const auto basic = static_cast<int64_t>(out.size());
  const auto total = static_cast<int64_t>(points.size());
  // No delimiter is written for a label without ASCII characters.
  if (basic > 0) out += '-';
  int64_t n = kInitialN, delta = 0, bias = kInitialBias;
  for (int64_t h = basic; h < total;) {
    int64_t m = std::numeric_limits<int64_t>::max();
    // Finds the smallest code point not yet written. While h < total one exists, so `m` does not
    // stay at its maximum.
    for (char32_t cp : points) {
      if (cp >= n && cp < m) m = cp;
    }
    // Moving from n to m skips h + 1 insertion places per value. For "bücher" that is (252 - 128)
    // * 6 = 744; the "b" before the "ü" makes it 745, and the result is "bcher-kva".
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t cp : points) {
      if (cp < n) ++delta;
      if (cp != n) continue;
      AppendNumber(out, delta, bias);
      bias = adapt(delta, h == basic, h + 1);
      delta = 0;
      ++h;
    }
    ++delta;
    ++n;
  }
  return out;
}

Result<std::string> EncodeString(std::string_view label) {
  if (IsAscii(label)) return std::string(label);
  Result<std::string> encoded = Encode(label);
  if (!encoded.ok()) return encoded.status();
  return "xn--" + *encoded;
}

Result<std::string> EncodeDomain(std::string_view name) {
  // Every label of an ASCII name stays as it is, and so does the name.
  if (IsAscii(name)) return std::string(name);
  std::string out;
  for (size_t start = 0;;) {
    size_t dot = name.find('.', start);
    Result<std::string> label = EncodeString(name.substr(start, dot - start));
    if (!label.ok()) return label.status();
    out += *label;
    if (dot == std::string_view::npos) return out;
    out += '.';
    start = dot + 1;
  }
}

std::string AsciiName(std::string_view name) {
  Result<std::string> ascii = EncodeDomain(name);
  return ascii.ok() ? std::move(ascii).value() : std::string(name);
}

}  // namespace qv
