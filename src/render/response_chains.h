#pragma once
// Response-side and cache chain families of a site's access-rule file. Each
// renders its items of the snapshot and returns its text, empty when there
// is nothing to write; none fails: a broken row or an unreadable item only
// leaves text out.

#include <cstdint>
#include <string>

#include "render/site_snapshot.h"

namespace qv {

// The cache freshness chain ("cache-flush-time").
std::string BuildCacheFlushTimeChain(const SiteSnapshot& site);
// Parameter-stripping chains of the "cache" rules.
std::string BuildRemoveParamChains(const SiteSnapshot& site);

// The "cache" rules split by side: rules without a lifetime only mark the
// request as not cacheable; rules with one, and the site's default lifetime
// ("default-cache"), form the "cache-setting" table of the response side.
struct CacheChains {
  std::string no_cache;       // request side
  std::string setting_table;  // response side; empty when there is no rule
};
CacheChains BuildCacheChains(const SiteSnapshot& site);

// The forced-HTTPS rules of the site's domains, from one walk over them: the
// HTTPS upgrade and the map of redirecting domain values ("301 ..."/"302 ...")
// on the request side, Strict-Transport-Security on the response side.
struct ForcedHttpsChains {
  std::string upgrade;
  std::string redirect_map;
  std::string hsts;
};
ForcedHttpsChains BuildForcedHttpsChains(const SiteSnapshot& site);

// Image conversion chains ("webp").
std::string BuildWebpChains(const SiteSnapshot& site);
// Script module chains ("js_module_extend_config"); each row names the node
// kinds it applies to.
std::string BuildJsModuleChains(const SiteSnapshot& site);
std::string BuildGzipChain(const SiteSnapshot& site);
std::string BuildCorsChains(const SiteSnapshot& site);
std::string BuildHttpOnlyChain(const SiteSnapshot& site);

}  // namespace qv
