#include "render/request_chains.h"

namespace qv {

std::string BuildWafTable(Db&, const std::string&) { return {}; }

std::string BuildWafJumpChain(Db&, const std::string&) { return {}; }

std::string BuildSslMasterChains(Db&, const std::string&) { return {}; }

std::string BuildAdvancedChains(Db&, const std::string&, bool) { return {}; }

std::string BuildRedirectChains(Db&, const std::string&) { return {}; }

std::string BuildAntiRefererChains(Db&, const std::string&) { return {}; }

std::string BuildFlowLimitChains(Db&, const std::string&) { return {}; }

std::string BuildUploadFileChain(Db&, const std::string&) { return {}; }

std::string BuildParamFilterChain(Db&, const std::string&) { return {}; }

std::string BuildAlwaysOnlineChain(Db&, const std::string&) { return {}; }

std::string BuildRtmpChains(Db&, const std::string&) { return {}; }

std::string BuildBlackUrlChains(Db&, const std::string&) { return {}; }

std::string BuildSdkSignKeyChain(Db&, const std::string&) { return {}; }

}  // namespace qv
