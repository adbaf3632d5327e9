#pragma once
// The login exchange: the agent's signature check and the login result.

#include <string>

#include "scenario.h"

namespace qv::sim {

// md5hex(Challenge + md5hex(decimal Uid, Sid and Id concatenated + skey)).
std::string ExpectedSign(const std::string& challenge, int64_t uid, int64_t sid, int64_t id,
                         const std::string& skey);

// True when the login's "Sign" matches the one computed with `skey`; false
// when it differs or the members it needs are missing or of the wrong type.
bool CheckSign(const Json& login, const std::string& skey);

// The op 500 body: code, version, upstream, live_upstream, compress,
// local_time (now, RFC 3339 UTC), ip [], config null; then `extra`'s
// members over those.
Json MakeLoginResult(int64_t code, bool compress, const Json& extra);

}  // namespace qv::sim
