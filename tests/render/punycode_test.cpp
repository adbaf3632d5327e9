#include "render/punycode.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

TEST(EncodeDomainTest, ConvertsEachLabel) {
  const Case cases[] = {
      {"bücher.example", "xn--bcher-kva.example"},
      {"例子.com", "xn--fsqu00a.com"},
      {"Bücher", "xn--Bcher-kva"},  // no case folding
      {"ü", "xn--tda"},             // no basic code points, no delimiter
      {"www.bücher.例子", "www.xn--bcher-kva.xn--fsqu00a"},
      {"*.example.com", "*.example.com"},
      {"", ""},
      {"a..b", "a..b"},
      {".ü.", ".xn--tda."},
      {"Example.COM", "Example.COM"},
      {"a😀b.example", "xn--ab-no82a.example"},  // a four-byte sequence
  };
  for (const Case& c : cases) {
    Result<std::string> got = EncodeDomain(c.input);
    ASSERT_TRUE(got.ok()) << c.input;
    EXPECT_EQ(*got, c.expected) << c.input;
  }
}

// Sample strings of RFC 3492 section 7.1, without the mixed-case annotation.
TEST(EncodeTest, MatchesRfcSamples) {
  const Case cases[] = {
      {"ليهمابتكلموشعربي؟", "egbpdaj6bu4bxfgehfvwxn"},                      // (A)
      {"他们为什么不说中文", "ihqwcrb4cv8a8dqg056pqjye"},                    // (B)
      {"他們爲什麽不說中文", "ihqwctvzc91f659drss3x8bo0yb"},                 // (C)
      {"Pročprostěnemluvíčesky", "Proprostnemluvesky-uyb24dma41a"},         // (D)
      {"почемужеонинеговорятпорусски", "b1abfaaepdrnnbgefbadotcwatmq2g4l"},  // (I)
      {"PorquénopuedensimplementehablarenEspañol",
       "PorqunopuedensimplementehablarenEspaol-fmd56a"},  // (J)
      {"3年B組金八先生", "3B-ww4c5e180e575a65lsy2b"},                        // (L)
      {"安室奈美恵-with-SUPER-MONKEYS", "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},  // (M)
      {"Hello-Another-Way-それぞれの場所", "Hello-Another-Way--fc4qua05auwb3674vfr0b"},  // (N)
      {"ひとつ屋根の下2", "2-u9tlzr9756bt3uc0v"},                            // (O)
      {"MajiでKoiする5秒前", "MajiKoi5-783gue6qz075azm5e"},                  // (P)
      {"パフィーdeルンバ", "de-jg4avhby1noc0d"},                             // (Q)
      {"そのスピードで", "d9juau41awczczp"},                                 // (R)
  };
  for (const Case& c : cases) {
    Result<std::string> got = Encode(c.input);
    ASSERT_TRUE(got.ok()) << c.input;
    EXPECT_EQ(*got, c.expected) << c.input;
  }
}

TEST(EncodeTest, InvalidUtf8BecomesReplacementCharacter) {
  auto encode = [](std::string_view label) { return Encode(label).value(); };
  // Each bad byte counts as one U+FFFD: a stray continuation byte, a
  // truncated sequence, an encoded surrogate, a byte never used in UTF-8.
  const Case cases[] = {
      {"\x80", "\xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"x\xFFy", "x\xEF\xBF\xBDy"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(c.input), encode(c.expected)) << c.expected;
  EXPECT_EQ(encode("\xEF\xBF\xBD"), "zn7c");
  EXPECT_EQ(EncodeString("x\xFF").value(), "xn--x-q10i");
}

}  // namespace
}  // namespace qv
