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

// The "cache" rules split by side: rules without a lifetime only mark the
// request as not cacheable; rules with one, and the site's default lifetime
// ("default-cache"), form the "cache-setting" table of the response side.
struct CacheChains {
  std::string no_cache;       // request side
  std::string setting_table;  // response side; empty when there is no rule
};
CacheChains BuildCacheChains(Db& db, const std::string& vhost);

// The forced-HTTPS rules of the site's domains, from one walk over them: the
// HTTPS upgrade and the map of redirecting domain values ("301 ..."/"302 ...")
// on the request side, Strict-Transport-Security on the response side.
struct ForcedHttpsChains {
  std::string upgrade;
  std::string redirect_map;
  std::string hsts;
};
ForcedHttpsChains BuildForcedHttpsChains(Db& db, const std::string& vhost);

// Image conversion chains ("webp").
std::string BuildWebpChains(Db& db, const std::string& vhost);
// Script module chains ("js_module_extend_config"); each row names the node
// kinds it applies to, hence `router_flag`.
std::string BuildJsModuleChains(Db& db, const std::string& vhost, int64_t router_flag);
std::string BuildGzipChain(Db& db, const std::string& vhost);
std::string BuildCorsChains(Db& db, const std::string& vhost);
std::string BuildHttpOnlyChain(Db& db, const std::string& vhost);

}  // namespace qv
