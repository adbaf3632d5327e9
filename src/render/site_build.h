#pragma once
// The whole-site build of an ordinary HTTP site: its host rows (type 0) and
// bind rows (type 7) in vhost_info, the domains' certificate files and its
// access-rule file. Port-forwarding sites have a build of their own.
//
// Everything runs on the engine's thread with the caller's handle.

#include <memory>
#include <string>
#include <vector>

#include "render/router_table.h"
#include "store/db.h"
#include "store/site_tables.h"
#include "util/status.h"

namespace qv {

// A site build's answer that the site is not built on this node, so it is
// not reloaded either. Compared by identity.
extern const StatusTag ErrorNotReloadTorvel;

// What a build needs besides the store: the upstream name of the last login
// and the router table.
struct SiteBuildEnv {
  std::string upstream;
  const RouterTable* routers = nullptr;  // null: no routers
};

class buildVhostInterface {
 public:
  virtual ~buildVhostInterface() = default;
  virtual Status build(Db& db, const std::string& vhost, const std::string& life_time) = 0;
};

class buildVhostProcess {
 public:
  explicit buildVhostProcess(SiteBuildEnv env) : env_(std::move(env)) {}
  // The full build of one site; a deleted site fails at its missing row.
  Status process(Db& db, const std::string& vhost);
  // The builder for the site on this node's kind, or ErrorNotReloadTorvel.
  Result<std::unique_ptr<buildVhostInterface>> getProtocol(Db& db, const std::string& vhost);

 private:
  SiteBuildEnv env_;
};

// True when the site has a row of the item "https".
bool isSSL(Db& db, const std::string& vhost);
// The "port" item's list of extra listen ports, "" when unset or broken.
std::string getPortValue(Db& db, const std::string& vhost);

// Writes the host row of one host name from its rows (`setting`, which
// includes the rows of a host name referenced with "@" when `at_value`).
// The host name gets the HTTPS node list when the site has HTTPS
// (`site_ssl`) or the host name carries its own certificate; the result says
// whether it carries one.
Result<bool> buildOneDomain(Db& db, const std::string& vhost, const std::string& domain,
                            bool site_ssl, const std::string& life_time,
                            const std::vector<DomainValue>& setting, bool at_value, const Vhost* vh,
                            const SiteBuildEnv& env);

// The node specification of one host name from its origin rows.
std::string buildVhSubdir(const std::string& domain, bool ssl_src, const std::string& life_time,
                          const std::string& hostparam, const std::vector<DomainValue>& setting,
                          const Vhost* vh, const SiteBuildEnv& env);

// Writes the host row of one host name: `host`, then ";" and `host_ext`
// when that is not empty.
Status buildDomainHostValue(Db& db, const std::string& vhost, const std::string& domain,
                            const std::string& host, const std::string& host_ext);

}  // namespace qv
