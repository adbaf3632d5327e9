#pragma once
// The login signature. The master repeats the same computation with the
// node's shared key, which itself never travels.

#include <random>
#include <string>

#include "master/messages.h"

namespace qv {

// MD5 of `text` as 32 lowercase hexadecimal digits.
std::string md5_sring(const std::string& text);
// md5_sring(a + b).
std::string sign1(const std::string& a, const std::string& b);
// sign1(challenge, sign1(name, skey)).
std::string sign2(const std::string& challenge, const std::string& name, const std::string& skey);

// The challenges of one connection's logins: decimal texts of random
// non-negative 31-bit numbers from a generator seeded with the clock.
class ChallengeSource {
 public:
  ChallengeSource();
  std::string Next();

 private:
  std::mt19937 generator_;
};

// Fills "Challenge" with `challenge` and "Sign" from it, the login's Uid, Sid
// and Id and `skey`.
void CreateSign(msg::Login& login, const std::string& skey, std::string challenge);

}  // namespace qv
