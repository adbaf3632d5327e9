#pragma once
// Listen ports of sites, published as host rows named "*.<port>" and bind
// rows in vhost_info: the build of a port-forwarding site on a four-layer
// node (its port rows, bound on the addresses its product group gives this
// node), and the port mappings that every HTTP site build ends with.
//
// Everything runs on the engine's thread with the caller's handle.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "render/site_build.h"
#include "store/db.h"
#include "store/site_tables.h"
#include "util/status.h"

namespace qv {

// The build of a port-forwarding site. Returns ErrorNotReloadTorvel, and
// leaves the site's rows as they were, when the site row or its port rows
// are missing. The access-rule file and the port mappings are not rebuilt.
class fourBuildVhost final : public buildVhostInterface {
 public:
  // `env` must outlive the builder.
  fourBuildVhost(Vhost vh, const RenderEnv& env) : vh_(std::move(vh)), env_(env) {}
  Status build(Db& db, const std::string& vhost, const std::string& life_time) override;

 private:
  Vhost vh_;
  const RenderEnv& env_;
};

// Adds the host and bind rows of the site's port mappings. Deletes nothing:
// the HTTP site build has cleared both kinds of rows before, and read the
// site's row.
Status BuildVhostPort(Db& db, const Vhost& vh, const RenderEnv& env);

// One mapped port with its mappings (not empty; the first one gives the
// public setting and the listener type).
Status buildOnePort(Db& db, int64_t port, const Vhost& vh, const std::vector<VhostPort>& setting,
                    const RenderEnv& env);

// The node specification of a mapped port: always "/proto=tcp", `port` as
// the default target port, no HTTPS list.
std::string buildVhostPortSubdir(int64_t port, const std::string& life_time,
                                 const std::string& portmap_hostparam,
                                 const std::vector<VhostPort>& val, const Vhost* vhost,
                                 const RenderEnv& env);

// Writes the bind row of a mapped port and its host row "*.<port>" with
// `subdir`, then ";" and `host_ext` when that is not empty.
Status buildVhostPortHostValue(Db& db, const std::string& vhost, int64_t port, int64_t portType,
                               const std::string& subdir, const std::string& host_ext);

// The bind row name of a port mapping: "!*:<port>t" for types 0 and 1 (TCP),
// "!*:<port>s" for 3 (TLS), "!*:<port>" for any other (HTTP).
std::string makeVhostInfoPortValue(int64_t port, int64_t portType);

}  // namespace qv
