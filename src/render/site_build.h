#pragma once
// The whole-site build of an ordinary HTTP site: its host rows (type 0) and
// bind rows (type 7) in vhost_info, the domains' certificate files, its
// access-rule file and its port mappings, planned by PlanSite
// (render/site_plan.h). Port-forwarding sites have a plan of their own
// (render/port_build.h), which shares the node lists built here.
//
// Builds run on the engine's thread with the caller's handle.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "render/render_env.h"
#include "render/router_table.h"
#include "render/site_plan.h"
#include "render/site_snapshot.h"
#include "store/db.h"
#include "store/site_tables.h"
#include "util/status.h"

namespace qv {

// A site build's answer that the site is not built on this node, so it is
// not reloaded either. Compared by identity.
extern const StatusTag ErrorNotReloadTorvel;

// The kinds of vhost_info rows a build rewrites.
constexpr int64_t kHostRow = 0;
constexpr int64_t kBindRow = 7;

class buildVhostInterface {
 public:
  virtual ~buildVhostInterface() = default;
  virtual Status build(Db& db, const std::string& vhost, const std::string& life_time) = 0;
};

class buildVhostProcess {
 public:
  explicit buildVhostProcess(RenderEnv env) : env_(std::move(env)) {}
  // The full build of one site: LoadSiteBuild, PlanSite, ApplySitePlan. A
  // deleted site fails at its missing row.
  Status process(Db& db, const std::string& vhost);

 private:
  RenderEnv env_;
};

// True when the site has a row of the item "https".
bool isSSL(const SiteSnapshot& site);
// The "port" item's list of extra listen ports, "" when unset or broken.
std::string getPortValue(const SiteSnapshot& site);

// Plans the host row of one host name from its rows (`setting`, which
// includes the rows of a host name referenced with "@" when `at_value`),
// with the host name's own certificate pair from its public setting. The
// host name gets the HTTPS node list when the site has HTTPS (`site_ssl`) or
// the host name carries its own certificate; the result says whether it
// carries one. `pub` is the first row's public setting as far as it decoded,
// null when the row has none.
bool PlanOneDomain(PlanWriter& writer, const std::string& vhost, const std::string& domain,
                   bool site_ssl, const std::string& life_time,
                   const std::vector<DomainValue>& setting, const VhostPortPubSetting* pub,
                   bool at_value, const Vhost* vh, const RenderEnv& env);

// The node specification of one host name from its origin rows. On a
// four-layer node a host name "*.<port>" makes <port> the default origin
// port and every list carries "/proto=tcp".
std::string buildVhSubdir(const std::string& domain, bool ssl_src, const std::string& life_time,
                          const std::string& hostparam, const std::vector<DomainValue>& setting,
                          const Vhost* vh, const RenderEnv& env);

// --- pieces shared with the port builds ---------------------------------------

// One origin of a node list. The weight is asked for only when the origin
// makes an entry, as reading it may print.
struct NodeOrigin {
  std::string value;
  std::function<std::string()> weight;
};

// What differs between the node lists of host names and of mapped ports.
struct NodeListParams {
  std::string default_port;  // the port of an origin value without one
  std::string proto;         // the starting protocol mark
  bool https_list = false;   // an HTTPS list too, until an origin names its port
  std::string life_time;
  std::string hostparam;  // the option string after each list
  const Vhost* vh = nullptr;
};

// The node specification of `origins`: "wwwroot", a "$" reference, or the
// node lists.
std::string NodeSpec(const std::vector<NodeOrigin>& origins, const NodeListParams& params,
                     const RenderEnv& env);

// The leading digits of the port of a "host:port" value; `fallback` when the
// value has no port.
int64_t OriginPort(const std::string& value, int64_t fallback);

// "portmap://" and one "<port>=<spec(port, rows)>" piece per origin port,
// joined by "|"; rows without a port go to `fallback`.
template <class Row, class ValueOf, class Spec>
std::string PortMapValue(const std::vector<Row>& rows, int64_t fallback, ValueOf value_of,
                         Spec spec) {
  std::map<int64_t, std::vector<Row>> by_port;
  for (const Row& row : rows) by_port[OriginPort(value_of(row), fallback)].push_back(row);
  std::string pieces;
  for (const auto& [port, group] : by_port) {
    if (!pieces.empty()) pieces += "|";
    pieces += std::to_string(port) + "=" + spec(port, group);
  }
  return "portmap://" + pieces;
}

// The option string from a public setting (error count "1" and retry time
// "30" where it has none): written for `several` origins or an upstream name
// starting with "_", else empty.
std::string OptionString(const VhostPortPubSetting& pub, bool several, const std::string& upstream);

// The host row of one host name: `host`, then ";" and `host_ext` when that
// is not empty.
VhostRow HostRow(const std::string& domain, const std::string& host, const std::string& host_ext);

}  // namespace qv
