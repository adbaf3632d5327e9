#include "master/login.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include "util/clock.h"
#include "util/text_util.h"

namespace qv {

std::string md5_sring(const std::string& text) { return myutils::GetMd5(text); }

std::string sign1(const std::string& a, const std::string& b) { return md5_sring(a + b); }

std::string sign2(const std::string& challenge, const std::string& name, const std::string& skey) {
  return sign1(challenge, sign1(name, skey));
}

ChallengeSource::ChallengeSource()
    : generator_(static_cast<uint32_t>(Clock::Real().WallTime().time_since_epoch().count())) {}

std::string ChallengeSource::Next() {
  return std::to_string(std::uniform_int_distribution<int32_t>(0, INT32_MAX)(generator_));
}

void CreateSign(msg::Login& login, const std::string& skey, std::string challenge) {
  login.challenge = std::move(challenge);
  // The numbers are joined without a separator: uid 1, sid 23 and id 4 give "1234".
  std::string name =
      std::to_string(login.uid) + std::to_string(login.sid) + std::to_string(login.id);
  login.sign = sign2(login.challenge, name, skey);
}

}  // namespace qv
