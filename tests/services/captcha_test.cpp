// Captcha images: which values can be shown, the PNG they become, and that
// the digits are really drawn and freshly distorted every time.

#include "services/captcha.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "decode_png.h"

namespace qv::test {
namespace {

// Pixels dark enough to be ink rather than background or faint noise.
int InkPixels(const DecodedPng& image) {
  int ink = 0;
  for (size_t i = 0; i + 2 < image.rgb.size(); i += 3) {
    if (image.rgb[i] + image.rgb[i + 1] + image.rgb[i + 2] < 3 * 120) ++ink;
  }
  return ink;
}

TEST(CaptchaTest, ShowsDigitsWithinItsSize) {
  struct Case {
    std::string v;
    bool shown;
  };
  const Case cases[] = {
      {"0123", true},
      {"7", true},
      {"999999", true},  // six digits still fit
      {"@a", true},      // low four bits 0 and 1
      {"", false},
      {"0123456", false},  // seven do not
      {"12:4", false},     // ':' has low bits 10
      {"?", false},        // 15
      {std::string("1\xff", 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("v=" + c.v);
    Result<std::string> png = CaptchaPng(c.v);
    ASSERT_EQ(png.ok(), c.shown) << png.status().message();
    if (!c.shown) continue;
    DecodedPng image = DecodePng(*png);
    EXPECT_EQ(image.width, 160u);
    EXPECT_EQ(image.height, 100u);
  }
}

TEST(CaptchaTest, SameDigitsGiveDifferentImages) {
  Result<std::string> first = CaptchaPng("0123");
  Result<std::string> second = CaptchaPng("0123");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(DecodePng(*first).rgb, DecodePng(*second).rgb);
}

// An 8 lights all seven segments and a 1 only two, so four eights leave far
// more ink than four ones; noise alone would not.
TEST(CaptchaTest, DrawsTheSegmentsOfEachDigit) {
  int eights = 0, ones = 0;
  for (int i = 0; i < 3; ++i) {
    Result<std::string> eight = CaptchaPng("8888");
    Result<std::string> one = CaptchaPng("1111");
    ASSERT_TRUE(eight.ok() && one.ok());
    eights += InkPixels(DecodePng(*eight));
    ones += InkPixels(DecodePng(*one));
  }
  EXPECT_GT(ones, 3 * 500);
  EXPECT_GT(eights, 2 * ones);
}

}  // namespace
}  // namespace qv::test
