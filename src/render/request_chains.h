#pragma once
// Request-side chain families of a site's access-rule file. Each reads its
// items from the store and returns its text, empty when there is nothing to
// write; none fails: a broken row or a failed query only leaves text out.

#include <string>

#include "store/db.h"

namespace qv {

// The firewall table ("waf"): region rules, IP blacklist, rate blocking and
// the anti-CC challenge.
std::string BuildWafTable(Db& db, const std::string& vhost);
// The chain that jumps into the firewall table, skipping white-listed
// addresses and URLs. Only meant for a site whose firewall table is not
// empty: without a table there is nothing to jump into.
std::string BuildWafJumpChain(Db& db, const std::string& vhost);
// Certificate-validation chains ("sslmaster").
std::string BuildSslMasterChains(Db& db, const std::string& vhost);
// The master's free-form rules ("advanced"): ids below 100000 when
// `high_priority`, the others otherwise.
std::string BuildAdvancedChains(Db& db, const std::string& vhost, bool high_priority);
std::string BuildRedirectChains(Db& db, const std::string& vhost);
std::string BuildAntiRefererChains(Db& db, const std::string& vhost);
std::string BuildFlowLimitChains(Db& db, const std::string& vhost);
std::string BuildUploadFileChain(Db& db, const std::string& vhost);
std::string BuildParamFilterChain(Db& db, const std::string& vhost);
std::string BuildAlwaysOnlineChain(Db& db, const std::string& vhost);
// Live-stream and video chains ("rtmp").
std::string BuildRtmpChains(Db& db, const std::string& vhost);
// URL and method blacklist ("cc-black-url").
std::string BuildBlackUrlChains(Db& db, const std::string& vhost);
// Signed-URL chain ("sdk_sign_key").
std::string BuildSdkSignKeyChain(Db& db, const std::string& vhost);

}  // namespace qv
