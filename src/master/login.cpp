#include "master/login.h"

#include <chrono>
#include <cstdint>
#include <random>

#include "util/mutex.h"
#include "util/text_util.h"

namespace qv {

std::string md5_sring(const std::string& text) { return myutils::GetMd5(text); }

std::string sign1(const std::string& a, const std::string& b) { return md5_sring(a + b); }

std::string sign2(const std::string& challenge, const std::string& name, const std::string& skey) {
  return sign1(challenge, sign1(name, skey));
}

std::string NewChallenge() {
  static Mutex mutex;
  static std::mt19937 generator(
      static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int32_t> range(0, INT32_MAX);
  MutexLock lock(mutex);
  return std::to_string(range(generator));
}

void CreateSign(msg::Login& login, const std::string& skey) {
  login.challenge = NewChallenge();
  std::string name =
      std::to_string(login.uid) + std::to_string(login.sid) + std::to_string(login.id);
  login.sign = sign2(login.challenge, name, skey);
}

}  // namespace qv
