/*
 * Computes and checks the signature of an agent's login and builds the JSON answer to it.
 * CheckSign first verifies that the needed members exist with the right types, then recomputes the
 * signature through ExpectedSign and compares the two strings.
 */
#include "login.h"

#include <ctime>

#include <fmt/format.h>

#include "util/text_util.h"

namespace qv::sim {
namespace {

std::string Md5Hex(const std::string& text) { return myutils::GetMd5(text); }

std::string Rfc3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

std::string ExpectedSign(const std::string& challenge, int64_t uid, int64_t sid, int64_t id,
                         const std::string& skey) {
  // The numbers are joined without separators: Uid 1, Sid 23 and Id 4 give "1234". The agent has
  // to build the same string.
  std::string name = fmt::format("{}{}{}", uid, sid, id);
  return Md5Hex(challenge + Md5Hex(name + skey));
}

bool CheckSign(const Json& login, const std::string& skey) {
  if (!login.is_object()) return false;
  for (const char* key : {"Uid", "Sid", "Id"}) {
    if (!login.contains(key) || !login[key].is_number_integer()) return false;
  }
  for (const char* key : {"Challenge", "Sign"}) {
    if (!login.contains(key) || !login[key].is_string()) return false;
  }
  std::string expected =
      ExpectedSign(login["Challenge"].get<std::string>(), login["Uid"].get<int64_t>(),
                   login["Sid"].get<int64_t>(), login["Id"].get<int64_t>(), skey);
  return login["Sign"].get<std::string>() == expected;
}

Json MakeLoginResult(int64_t code, bool compress, const Json& extra) {
  Json result = {{"op_uid", 0},          {"op_ip", ""},           {"code", code},
                 {"version", "master-sim"}, {"upstream", ""},       {"live_upstream", ""},
                 {"compress", compress}, {"local_time", Rfc3339Now()}, {"ip", Json::array()},
                 {"config", nullptr}};
  // Replaces whole top-level members, so an `extra` with "code" overrides the argument, and a
  // nested object is replaced, not merged.
  result.update(extra);
  return result;
}

}  // namespace qv::sim
