/*
 * Parses integers leniently with saturation and writes MD5 digests as hexadecimal text.
 */
#include "util/text_util.h"

#include <openssl/evp.h>

#include <limits>

namespace qv::myutils {

int64_t Intval(std::string_view s) {
  bool negative = s.starts_with('-');
  if (negative) s.remove_prefix(1);
  // Accumulate towards the sign so that INT64_MIN is reachable.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    int digit = c - '0';
    if (negative) {
      // Tests before multiplying, since signed overflow is undefined. At -922337203685477580,
      // digit 8 passes and gives exactly INT64_MIN; digit 9 makes the bound -922337203685477579,
      // so the result saturates.
      if (value < (kMin + digit) / 10) return kMin;
      value = value * 10 - digit;
    } else {
      if (value > (kMax - digit) / 10) return kMax;
      value = value * 10 + digit;
    }
  }
  return value;
}

std::string GetMd5(std::string_view s) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(s.data(), s.size(), digest, &size, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first, so that byte 0x0f becomes "0f".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace qv::myutils
