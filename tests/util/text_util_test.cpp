#include "util/text_util.h"

#include <gtest/gtest.h>

namespace qv::myutils {
namespace {

TEST(LenientIntval, ReadsAnOptionalLeadingMinusAndTheLeadingDigits) {
  const std::pair<const char*, int64_t> cases[] = {
      {"42abc", 42},
      {"-7", -7},
      {"abc", 0},
      {"4-2", 4},
      {"", 0},
      {"--5", 0},
      {"-", 0},
      {"+5", 0},
      {" 5", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"99999999999999999999", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-99999999999999999999", INT64_MIN},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Intval(text), want) << '"' << text << '"';
}

TEST(GetMd5, MatchesTheReferenceVectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(GetMd5(text), want) << text;
}

}  // namespace
}  // namespace qv::myutils
