#pragma once
// Request-side chain families of a site's access-rule file. Each renders its
// items of the snapshot and returns its text, empty when there is nothing to
// write; none fails: a broken row or an unreadable item only leaves text out.

#include <string>

#include "render/site_snapshot.h"

namespace qv {

// The firewall table ("waf"): region rules, IP blacklist, rate blocking and
// the anti-CC challenge.
std::string BuildWafTable(const SiteSnapshot& site);
// The chain that jumps into the firewall table, skipping white-listed
// addresses and URLs. Only meant for a site whose firewall table is not
// empty: without a table there is nothing to jump into.
std::string BuildWafJumpChain(const SiteSnapshot& site);
// Certificate-validation chains ("sslmaster").
std::string BuildSslMasterChains(const SiteSnapshot& site);
// The master's free-form rules ("advanced"): ids below 100000 when
// `high_priority`, the others otherwise.
std::string BuildAdvancedChains(const SiteSnapshot& site, bool high_priority);
std::string BuildRedirectChains(const SiteSnapshot& site);
std::string BuildAntiRefererChains(const SiteSnapshot& site);
std::string BuildFlowLimitChains(const SiteSnapshot& site);
std::string BuildUploadFileChain(const SiteSnapshot& site);
std::string BuildParamFilterChain(const SiteSnapshot& site);
std::string BuildAlwaysOnlineChain(const SiteSnapshot& site);
// Live-stream and video chains ("rtmp").
std::string BuildRtmpChains(const SiteSnapshot& site);
// URL and method blacklist ("cc-black-url").
std::string BuildBlackUrlChains(const SiteSnapshot& site);
// Signed-URL chain ("sdk_sign_key").
std::string BuildSdkSignKeyChain(const SiteSnapshot& site);

}  // namespace qv
