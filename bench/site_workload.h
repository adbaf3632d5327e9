#pragma once
// The whole-site build workload: sites with two host names (the first with
// its own certificate pair in its public setting), the "https" and "port"
// items and 50 access-rule items of the usual kinds.

#include <cstdint>
#include <string>

#include "core/node.h"
#include "store/db.h"
#include "util/status.h"

namespace qv::bench {

// The host name of a site that carries its own certificate pair.
std::string SiteName(int64_t index);
std::string CertificateDomain(const std::string& site);

// Access-rule items per site, besides "https" and "port".
int64_t RuleItemsPerSite();

// Writes sites 1..`sites` with their domains and items through the store,
// in the caller's transaction.
Status FillSites(Db& db, const Node& node, int64_t sites);

}  // namespace qv::bench
