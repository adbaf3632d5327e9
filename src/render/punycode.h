#pragma once
// Punycode (RFC 3492 Bootstring) for internationalised host and site names.
// Names are converted label by label with no case folding or normalisation,
// so that the store, the generated files and the web server only see ASCII.
// Every function is pure and thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/status.h"

namespace qv {

// Converts every "."-separated label (empty labels kept) with EncodeString.
Result<std::string> EncodeDomain(std::string_view name);

// The ASCII form under which names are stored and files are named: the
// name converted with EncodeDomain, or as received when it does not convert.
std::string AsciiName(std::string_view name);

// An all-ASCII label unchanged; otherwise "xn--" and Encode of the label.
Result<std::string> EncodeString(std::string_view label);

// The Bootstring encoding of one UTF-8 label, without the "xn--" prefix.
// Invalid UTF-8 bytes count as U+FFFD.
Result<std::string> Encode(std::string_view label);

// The bias adaptation of RFC 3492 section 6.1.
int64_t adapt(int64_t delta, bool first, int64_t numchars);

}  // namespace qv
