#pragma once
// The two integer readers of the agent core.

#include <cstdint>
#include <string_view>

namespace qv {

namespace sfunc {
// Strict: line feeds at both ends removed, the rest must be a signed decimal
// integer; otherwise prints "intval err <reason>" and gives 0.
int64_t Intval(std::string_view text);
}  // namespace sfunc

namespace utils {
// The leading run of decimal digits, 0 when there is none. No sign, silent.
int64_t Intval(std::string_view text);
}  // namespace utils

// Optional minus sign and the leading digits; stops at the first other
// character (schema markers and install.lock).
int64_t LeadingInt(std::string_view text);

}  // namespace qv
