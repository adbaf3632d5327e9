#include "render/response_chains.h"

namespace qv {

std::string BuildCacheFlushTimeChain(Db&, const std::string&) { return {}; }

std::string BuildRemoveParamChains(Db&, const std::string&) { return {}; }

std::string BuildNoCacheChains(Db&, const std::string&) { return {}; }

std::string BuildCacheSettingTable(Db&, const std::string&) { return {}; }

std::string BuildHttpsUpgradeChain(Db&, const std::string&) { return {}; }

std::string BuildRedirectMapChain(Db&, const std::string&) { return {}; }

std::string BuildHstsChain(Db&, const std::string&) { return {}; }

std::string BuildWebpChains(Db&, const std::string&) { return {}; }

std::string BuildJsModuleChains(Db&, const std::string&, int64_t) { return {}; }

std::string BuildGzipChain(Db&, const std::string&) { return {}; }

std::string BuildCorsChains(Db&, const std::string&) { return {}; }

std::string BuildHttpOnlyChain(Db&, const std::string&) { return {}; }

}  // namespace qv
