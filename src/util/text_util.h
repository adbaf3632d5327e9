#pragma once
// Two small text utilities of the log and admin code.

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::myutils {

// Lenient integer: a "-" as the very first character makes it negative, then
// the leading decimal digits; the first other character ends the reading. No
// digits give 0 ("42abc" 42, "4-2" 4, "--5" 0). Saturates at the int64 range.
int64_t Intval(std::string_view s);

// MD5 digest of `s` as 32 lower-case hexadecimal digits.
std::string GetMd5(std::string_view s);

}  // namespace qv::myutils
