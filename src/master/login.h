#pragma once
// The login signature. The master repeats the same computation with the
// node's shared key, which itself never travels.

#include <string>

#include "master/messages.h"

namespace qv {

// MD5 of `text` as 32 lowercase hexadecimal digits.
std::string md5_sring(const std::string& text);
// md5_sring(a + b).
std::string sign1(const std::string& a, const std::string& b);
// sign1(challenge, sign1(name, skey)).
std::string sign2(const std::string& challenge, const std::string& name, const std::string& skey);

// The decimal text of a random non-negative 31-bit number from a generator
// seeded with the clock at first use. Thread-safe.
std::string NewChallenge();

// Fills "Challenge" and "Sign" from the login's Uid, Sid and Id and `skey`.
void CreateSign(msg::Login& login, const std::string& skey);

}  // namespace qv
