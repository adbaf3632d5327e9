#pragma once
// The site records: the tables vhost, domain, port and vhost_port, and the
// place of every site's access log on disk.
//
// Every operation runs its statement on the caller's handle, inside whatever
// transaction it has open; none opens, commits or locks anything, and none
// keeps state, so they are as thread-safe as the handle they are given.
// Statement errors come back unchanged; a missing row in a single-row lookup
// is the handle's kNoRows error. An update that matches no row is no error.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/node.h"
#include "store/db.h"
#include "store/site_settings.h"
#include "util/status.h"

namespace qv {

using VhostPortPubSetting = msg::VhostPortPubSetting;
using VhostPortPrivSetting = msg::VhostPortPrivSetting;

// A row of `vhost` as the agent reads it. Uid and Gid are never filled.
struct Vhost {
  std::string Name;
  std::string Doc_root;
  std::string Uid;
  std::string Gid;
  int64_t Status = 0;
  std::string Access;
  std::string Certificate;
  std::string Certificate_key;
  std::string Cipher;
  std::string Protocols;
  int64_t Pgid_four = 0;
  std::optional<std::string> Node_router;

  // Pinned to one router (Node_router holds a router key).
  bool IsCustomNodeRouter() const { return Node_router && !Node_router->empty(); }
  // A port-forwarding (layer-four) site.
  bool IsFourProtocol() const { return Pgid_four > 0; }
};

// A row of `domain`; GetByVhostUniqueDomain fills Domain and Public only.
struct DomainValue {
  std::string Domain;
  std::string Value;
  std::optional<std::string> Private;
  std::optional<std::string> Public;
  int64_t Id = 0;  // the record id; filled by GetByVhost only
};

// A row of `port`; the port operations take their values from it.
struct PortParam {
  int64_t Id = 0;
  std::string Vhost;
  std::string Ip;
  int64_t Port = 0;
};

// A row of `vhost_port`: a port mapping of a site.
struct VhostPort {
  std::string Vhost;
  int64_t Port = 0;
  int64_t Id = 0;
  int64_t Type = 0;
  std::string Host;
  std::string public_setting;   // JSON VhostPortPubSetting, may be empty
  std::string private_setting;  // JSON VhostPortPrivSetting, may be empty

  const std::string& GetPublicSetting() const { return public_setting; }
  const std::string& GetPrivateSetting() const { return private_setting; }
};

// Where a site's access log lives: <run dir>/../var/<first letter>/<name>.access.log,
// all in lower case.
struct LogFile {
  std::string file;
  std::string dir;
};

// Fails for a name that cannot name a file: empty, or holding "/" or NUL.
Result<LogFile> GetLogFile(const Paths& paths, const std::string& name);
// Makes sure the log file exists (creating its directory, one level); an
// existing file is left untouched. Reports only by printing.
void CreateLogDirOrFile(const std::string& file, const std::string& dir, const std::string& name);

namespace vhosts {

// The columns GetAll can list.
enum class Column { kName };

// Inserts the site with its access-rule file name, the node's log rotation
// schedule and its log file ("/nolog" when access_log is 0), creating the
// log file either way.
Status AddVhost(Db& db, const Node& node, const std::string& name, int64_t status,
                int64_t speed_limit, int64_t max_connect, int64_t pgid_four, int64_t access_log);
Status DelVhost(Db& db, const std::string& name);
Status DelAll(Db& db);
// NULL texts read as empty; Name is the argument.
Result<Vhost> GetVhost(Db& db, const std::string& name);
// The column of every row; rows that do not convert are skipped.
Result<std::vector<std::string>> GetAll(Db& db, Column column = Column::kName);
Result<std::vector<std::string>> GetByPgidfour(Db& db, int64_t pgid);
// -1 when the row is missing or unreadable.
int64_t GetPgidfourByVhost(Db& db, const std::string& name);
Status UpdateStatus(Db& db, const std::string& name, int64_t status);
// The log is on only for is_open == 1.
Status UpdateAccessLog(Db& db, const Paths& paths, const std::string& name, int64_t is_open);
Status UpdateSpeedAndConnect(Db& db, const Paths& paths, const std::string& name,
                             int64_t speed_limit, int64_t max_connect, int64_t access_log);
Status UpdatePgidfour(Db& db, const std::string& name, int64_t pgid_four);
// Pins the site to the router of `router_key` ("%d_%d" of its id and index).
Status UpdateNodeRouter(Db& db, const std::string& name, const std::string& router_key);
Status UpdateLogRotateTime(Db& db, const std::string& name, const std::string& schedule);
Status UpdateHttpsConfig(Db& db, const std::string& name, const std::string& certificate,
                         const std::string& certificate_key, const std::string& cipher,
                         const std::string& protocols, int64_t http2, int64_t early_data);
Status UpdateWorkAndQueue(Db& db, const std::string& name, int64_t max_worker, int64_t max_queue);

}  // namespace vhosts

namespace domains {

// private_setting stays NULL.
Status AddDomain(Db& db, const std::string& vhost, int64_t id, const std::string& domain,
                 const std::string& value, const std::string& public_setting);
// A non-empty public_setting is set on every row of that host name in the
// site (id ignored) and nothing else changes; otherwise the row (vhost, id)
// gets the domain, value and private_setting.
Status UpdateDomain(Db& db, const std::string& vhost, int64_t id, const std::string& domain,
                    const std::string& value, const std::string& public_setting,
                    const std::string& private_setting);
Status DelByVhost(Db& db, const std::string& vhost);
Status DelByVhostAndId(Db& db, const std::string& vhost, int64_t id);
Status DelAll(Db& db);
Result<std::vector<DomainValue>> GetByVhost(Db& db, const std::string& vhost);
// One record per host name.
Result<std::vector<DomainValue>> GetByVhostUniqueDomain(Db& db, const std::string& vhost);
Result<DomainValue> GetByVhostAndId(Db& db, const std::string& vhost, int64_t id);

}  // namespace domains

namespace ports {

// Replaces the row of the same (id, vhost).
Status AddPort(Db& db, const PortParam& port);
Status EditPort(Db& db, const PortParam& port);
Status DelPort(Db& db, const PortParam& port);
Status DelPortByVhost(Db& db, const PortParam& port);
Status DelAllPort(Db& db);
// Records with Id, Port and Ip; Vhost left empty.
Result<std::vector<PortParam>> GetListByVhost(Db& db, const std::string& vhost);

}  // namespace ports

namespace vhost_ports {

Status AddVhostPort(Db& db, const VhostPort& port);
// Changes host, port and both settings of the row (Vhost, Id).
Status UpdateVhostPort(Db& db, const VhostPort& port);
Status DelVhostPort(Db& db, const std::string& vhost, int64_t id);
// Records with Vhost set to the argument.
Result<std::vector<VhostPort>> ListVhostPort(Db& db, const std::string& vhost);
// An empty text gives an empty record; a text that does not decode is
// printed and gives the record as far as it was filled.
VhostPortPubSetting ParsePublicSetting(const VhostPort& port);
// None for an empty text or one that does not decode (printed).
std::optional<VhostPortPrivSetting> ParsePrivateSetting(const VhostPort& port);

}  // namespace vhost_ports

}  // namespace qv
