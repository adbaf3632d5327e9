// Captcha images: which values can be shown, the PNG they become, and that
// the digits are really drawn and freshly distorted every time.

#include "services/captcha.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <thread>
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
    Result<std::string> png = Captcha().Png(c.v);
    ASSERT_EQ(png.ok(), c.shown) << png.status().message();
    if (!c.shown) continue;
    DecodedPng image = DecodePng(*png);
    EXPECT_EQ(image.width, 160u);
    EXPECT_EQ(image.height, 100u);
  }
}

TEST(CaptchaTest, SameDigitsGiveDifferentImages) {
  Captcha captcha;
  Result<std::string> first = captcha.Png("0123");
  Result<std::string> second = captcha.Png("0123");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(DecodePng(*first).rgb, DecodePng(*second).rgb);
  EXPECT_NE(DecodePng(*Captcha().Png("0123")).rgb, DecodePng(*Captcha().Png("0123")).rgb);
}

// Images drawn at the same time share the maker but not their workspaces:
// every one decodes, and no two are alike.
TEST(CaptchaTest, ThreadsDrawTheirOwnImages) {
  Captcha captcha;
  constexpr int kThreads = 4, kEach = 15;
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&captcha, &drawn, t] {
      for (int i = 0; i < kEach; ++i) {
        Result<std::string> png = captcha.Png("4711");
        drawn[t].push_back(png.ok() ? *png : "");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::vector<uint8_t>> images;
  for (const std::vector<std::string>& pngs : drawn) {
    for (const std::string& png : pngs) {
      ASSERT_FALSE(png.empty());
      DecodedPng image = DecodePng(png);
      ASSERT_EQ(image.rgb.size(), 160u * 100u * 3u);
      images.insert(image.rgb);
    }
  }
  EXPECT_EQ(images.size(), size_t{kThreads * kEach});
}

// An 8 lights all seven segments and a 1 only two, so four eights leave far
// more ink than four ones; noise alone would not. One maker drawing in turn
// reuses its pictures, so its ones after eights must show nothing of them.
TEST(CaptchaTest, DrawsTheSegmentsOfEachDigit) {
  for (bool one_maker : {false, true}) {
    SCOPED_TRACE(one_maker ? "one maker for all images" : "a maker per image");
    Captcha shared;
    int eights = 0, ones = 0;
    for (int i = 0; i < 3; ++i) {
      Captcha own_eight, own_one;
      Result<std::string> eight = (one_maker ? shared : own_eight).Png("8888");
      Result<std::string> one = (one_maker ? shared : own_one).Png("1111");
      ASSERT_TRUE(eight.ok() && one.ok());
      eights += InkPixels(DecodePng(*eight));
      ones += InkPixels(DecodePng(*one));
    }
    EXPECT_GT(ones, 3 * 500);
    // Seven segments against two; noise and jitter bring the ratio near 2 at times.
    EXPECT_GT(2 * eights, 3 * ones);
  }
}

}  // namespace
}  // namespace qv::test
