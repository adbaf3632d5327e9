/*
 * Reads integers from text, either strictly, where stray characters give 0 and a message, or
 * leniently, where reading stops at them.
 */
#include "core/intval.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "util/log.h"

namespace qv {
namespace {

// The leading digits, stopping at the int64 limit instead of overflowing.
int64_t Digits(std::string_view text) {
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    // Tested before multiplying, so nothing overflows: 922337203685477580 may still take a 7,
    // while an 8 gives INT64_MAX.
    if (value > (INT64_MAX - (c - '0')) / 10) return INT64_MAX;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

int64_t sfunc::Intval(std::string_view text) {
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string_view digits = text;
  // from_chars accepts no plus sign, so a leading one is dropped first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    Printf("intval err parsing \"%s\": value out of range\n", std::string(text));
    return 0;
  }
  // The whole text must be used up: "42x" parses as 42 but stops early, so the result is 0.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      digits.front() == '+' || (digits.size() > 1 && digits[0] == '-' && digits[1] == '+')) {
    Printf("intval err parsing \"%s\": invalid syntax\n", std::string(text));
    return 0;
  }
  return value;
}

int64_t utils::Intval(std::string_view text) { return Digits(text); }

int64_t LeadingInt(std::string_view text) {
  // A saturated value negates to -INT64_MAX, which still fits.
  if (!text.empty() && text.front() == '-') return -Digits(text.substr(1));
  return Digits(text);
}

}  // namespace qv
