#pragma once
// Response-side and cache chain families of a site's access-rule file. Each
// reads its items from the store and returns its text, empty when there is
// nothing to write; none fails: a broken row or a failed query only leaves
// text out.

#include <cstdint>
#include <string>

#include "store/db.h"

namespace qv {

// The cache freshness chain ("cache-flush-time").
std::string BuildCacheFlushTimeChain(Db& db, const std::string& vhost);
// Parameter-stripping chains of the "cache" rules.
std::string BuildRemoveParamChains(Db& db, const std::string& vhost);
// Request-side chains of the "cache" rules without a lifetime.
std::string BuildNoCacheChains(Db& db, const std::string& vhost);
// The "cache-setting" table: "cache" rules with a lifetime and the default
// lifetime ("default-cache").
std::string BuildCacheSettingTable(Db& db, const std::string& vhost);
// Forced HTTPS of the site's domains (request side).
std::string BuildHttpsUpgradeChain(Db& db, const std::string& vhost);
// Redirecting domain values ("301 ..."/"302 ...") as one map (request side).
std::string BuildRedirectMapChain(Db& db, const std::string& vhost);
// Strict-Transport-Security of the site's domains (response side).
std::string BuildHstsChain(Db& db, const std::string& vhost);
// Image conversion chains ("webp").
std::string BuildWebpChains(Db& db, const std::string& vhost);
// Script module chains ("js_module_extend_config"); each row names the node
// kinds it applies to, hence `router_flag`.
std::string BuildJsModuleChains(Db& db, const std::string& vhost, int64_t router_flag);
std::string BuildGzipChain(Db& db, const std::string& vhost);
std::string BuildCorsChains(Db& db, const std::string& vhost);
std::string BuildHttpOnlyChain(Db& db, const std::string& vhost);

}  // namespace qv
