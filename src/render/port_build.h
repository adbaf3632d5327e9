#pragma once
// Listen ports of sites, published as host rows named "*.<port>" and bind
// rows in vhost_info: the plan of a port-forwarding site on a four-layer node
// (its port rows, bound on the addresses its product group gives this node),
// and the port mappings that every HTTP site's plan ends with.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "render/site_build.h"
#include "render/site_plan.h"
#include "render/site_snapshot.h"
#include "store/db.h"
#include "store/site_tables.h"
#include "util/status.h"

namespace qv {

// The build of a port-forwarding site, planned by PlanPortSite and applied.
// Returns ErrorNotReloadTorvel, and leaves the site's rows as they were, when
// the site row or its port rows are missing. The access-rule file and the
// port mappings are not rebuilt.
class fourBuildVhost final : public buildVhostInterface {
 public:
  // `env` must outlive the builder.
  fourBuildVhost(Vhost vh, const RenderEnv& env) : vh_(std::move(vh)), env_(env) {}
  Status build(Db& db, const std::string& vhost, const std::string& life_time) override;

 private:
  Vhost vh_;
  const RenderEnv& env_;
};

// Plans the port build of `site` (loaded with LoadPortRows) and answers as
// the build does: ErrorNotReloadTorvel, the site's rows untouched, without a
// product group or port rows. `vh` gives the node router.
Status PlanPortSite(PlanWriter& writer, const SiteSnapshot& site, const Vhost& vh,
                    const std::string& life_time);

// Plans the host and bind rows of an HTTP site's port mappings (its
// `build.mappings`). Clears nothing: the HTTP site's plan has cleared both
// kinds of rows before. Fails when the mappings could not be read.
Status PlanPortMappings(PlanWriter& writer, const SiteSnapshot& site);

// One mapped port with its mappings (not empty; the first one gives the
// public setting and the listener type).
Result<SitePlan::PortMapping> PlanOnePort(int64_t port, const Vhost& vh,
                                          const std::vector<VhostPort>& setting,
                                          const RenderEnv& env);
// PlanOnePort applied at once.
Status buildOnePort(Db& db, int64_t port, const Vhost& vh, const std::vector<VhostPort>& setting,
                    const RenderEnv& env);

// The node specification of a mapped port: always "/proto=tcp", `port` as
// the default target port, no HTTPS list.
std::string buildVhostPortSubdir(int64_t port, const std::string& life_time,
                                 const std::string& portmap_hostparam,
                                 const std::vector<VhostPort>& val, const Vhost* vhost,
                                 const RenderEnv& env);

// The bind row name of a port mapping: "!*:<port>t" for types 0 and 1 (TCP),
// "!*:<port>s" for 3 (TLS), "!*:<port>" for any other (HTTP).
std::string makeVhostInfoPortValue(int64_t port, int64_t portType);

}  // namespace qv
