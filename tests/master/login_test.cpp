/*
 * Checks how a login is signed: the MD5 helper against known digests, the two signing helpers
 * built on it, and CreateSign, which fills in a login's challenge and sign.
 */
#include "master/login.h"

#include <gtest/gtest.h>

#include <set>

namespace qv {
namespace {

TEST(LoginSignTest, Md5HexDigests) {
  struct Case {
    const char* text;
    const char* md5;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
  };
  for (const Case& c : cases) EXPECT_EQ(md5_sring(c.text), c.md5) << c.text;
}

TEST(LoginSignTest, SignChainsTwoDigests) {
  EXPECT_EQ(sign1("ab", "c"), md5_sring("abc"));
  EXPECT_EQ(sign2("42", "1237", "key"), md5_sring("42" + md5_sring("1237key")));
}

TEST(LoginSignTest, CreateSignUsesIdentityAndKey) {
  msg::Login login;
  login.uid = 12;
  login.sid = 3;
  login.id = 7;
  CreateSign(login, "node-secret", ChallengeSource().Next());
  ASSERT_FALSE(login.challenge.empty());
  EXPECT_EQ(login.challenge.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_LE(std::stoll(login.challenge), 2147483647LL);
  // The uid 12, sid 3 and id 7 join as text into 1237, in that order, followed by the key; the
  // outer digest puts the challenge in front.
  EXPECT_EQ(login.sign, md5_sring(login.challenge + md5_sring("1237node-secret")));
}

TEST(LoginSignTest, ChallengesVary) {
  std::set<std::string> seen;
  ChallengeSource challenges;
  for (int i = 0; i < 20; ++i) seen.insert(challenges.Next());
  // Single draws may repeat, so two different values among twenty are enough.
  EXPECT_GT(seen.size(), 1u);
}

}  // namespace
}  // namespace qv
