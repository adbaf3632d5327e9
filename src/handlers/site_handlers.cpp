#include "handlers/site_handlers.h"

#include "render/domain_certs.h"
#include "render/punycode.h"
#include "store/site_items.h"
#include "store/site_tables.h"
#include "util/file.h"
#include "util/log.h"
#include "webadmin/torvel.h"

namespace qv {
namespace {

// The value of the setting "router_flag" that makes this node a center node.
constexpr int64_t kCenterNode = 1;

// Runs one site-table change, then asks for the whole-site rebuild.
template <class Change>
Status ChangeSite(Job& job, const char* command, const std::string& vhost, Change change) {
  // The order matters: the change runs before RebuildSite, which reads the site's row through the
  // same connection and so works out the SDK mark from the new state. The change function runs at
  // most once and before this returns, so callers may capture their locals by reference.
  Result<Db*> db = SiteDb(job, command, vhost);
  if (!db.ok()) return db.status();
  Status status = change(**db);
  if (!status.ok()) return status;
  RebuildSite(job, **db, vhost);
  return {};
}

// A mapping may come without a site: it is stored and nothing is rebuilt.
template <class Message, class Change>
Status ChangeVhostPort(Job& job, const char* command, const Message& m, Change change) {
  // A mapping with a site takes the full path with name check and rebuild. One without has no name
  // to check and needs only the transaction.
  if (!m.vhost.empty()) return ChangeSite(job, command, m.vhost, change);
  Result<Db*> db = job.GetDb();
  return db.ok() ? change(**db) : db.status();
}

// The store's form of a mapping command.
template <class Message>
VhostPort Mapping(const Message& m) {
  // The values are given by position, and several are strings, so a swapped pair could still
  // compile. The order here must follow VhostPort.
  return VhostPort{m.vhost, m.port, m.id, m.type, m.host, m.public_setting, m.private_setting};
}

// Once the job's rows are committed.
Status RemoveDomainCerts(Job& job, const std::string& vhost, const std::string& domain) {
  for (CertPart part : {CertPart::kCrt, CertPart::kKey}) {
    Result<std::string> path = DomainCertPath(job.node().paths, vhost, domain, part);
    if (!path.ok()) {
      Printf("build public ssl failed[%s]", path.status().message());
      continue;
    }
    if (Status owed = job.RemoveAfterCommit(*path); !owed.ok()) return owed;
  }
  return {};
}

Status RemoveSiteFiles(Job& job, const std::string& vhost) {
  for (const char* suffix : {".server.crt", ".server.key", ".access.xml"}) {
    Status owed = job.RemoveAfterCommit(job.node().paths.Ssl() + vhost + suffix);
    if (!owed.ok()) return owed;
  }
  return {};
}

// Fields not set here keep the defaults of PortParam. Deletes pass an empty host and port 0, since
// they name their rows by site, or by site and id.
PortParam Port(int64_t id, const std::string& vhost, const std::string& host, int64_t port) {
  PortParam param;
  param.Id = id;
  param.Vhost = vhost;
  param.Ip = host;
  param.Port = port;
  return param;
}

}  // namespace

// The name is checked before the transaction is asked for, so a refused name reaches neither the
// tables nor a file path.
Result<Db*> SiteDb(Job& job, const char* command, const std::string& vhost) {
  Status checked = CheckPathName(command, vhost);
  if (!checked.ok()) return checked;
  return job.GetDb();
}

void RebuildSite(Job& job, Db& db, const std::string& vhost, int op, int64_t delay) {
  job.DelayVhost(vhost, op, delay, isSdkVhost(job.node().settings, vhost, db));
}

bool isSdkVhost(const SettingsCache& settings, const std::string& name, Db& db) {
  // Tested first, so that other nodes are spared the query.
  if (settings.Int("router_flag") != kCenterNode) return false;
  Result<Vhost> vhost = vhosts::GetVhost(db, name);
  // A site that cannot be read counts as an ordinary one; the error goes no further.
  return vhost.ok() && vhost->IsCustomNodeRouter();
}

Status AddVhost(Job& job, const msg::AddVhost& m) {
  std::string name = AsciiName(m.name);
  Result<Db*> db = SiteDb(job, "AddVhost", name);
  if (!db.ok()) return db.status();
  Printf("add vhost[%s] status[%d] pgid_four[%d] access[%d]\n", name, m.status, m.pgid_four,
         m.access_log);
  Status status = vhosts::AddVhost(**db, job.node(), name, m.status, m.speed_limit,
                                   m.max_connect, m.pgid_four, m.access_log);
  if (!status.ok()) return status;
  job.DelayVhost(name, kRebuildSite, 0, false);  // a new site is never an sdk site
  return {};
}

Status DelVhost(Job& job, const msg::DelVhost& m) {
  std::string name = AsciiName(m.name);
  Result<Db*> db = SiteDb(job, "DelVhost", name);
  if (!db.ok()) return db.status();
  Result<std::vector<DomainValue>> domains = domains::GetByVhost(**db, name);
  if (!domains.ok()) return domains.status();
  Status status;
  for (const DomainValue& domain : *domains) {
    if (status.ok()) status = RemoveDomainCerts(job, name, domain.Domain);
  }
  // A failed delete fails the job, so the site goes whole or not at all.
  if (status.ok()) status = vhosts::DelVhost(**db, name);
  if (status.ok()) status = domains::DelByVhost(**db, name);
  if (status.ok()) status = vhost_configs::DelByVhost(**db, name);
  if (status.ok()) status = vhost_infos::DelByVhost(**db, name);
  if (status.ok()) status = ports::DelPortByVhost(**db, Port(0, name, "", 0));
  if (status.ok()) status = RemoveSiteFiles(job, name);
  if (!status.ok()) return status;
  RebuildSite(job, **db, name, kRebuildSite, m.delay);
  return {};
}

Status UpdateVhost(Job& job, const msg::UpdateVhost& m) {
  std::string name = AsciiName(m.name);
  return ChangeSite(job, "UpdateVhost", name, [&](Db& db) -> Status {
    switch (m.flag) {
      case 0:
        Printf("fix vhost status [%d]\n", m.status);
        return vhosts::UpdateStatus(db, name, m.status);
      case 1:
        Printf("fix vhost access_log [%d]\n", m.access_log);
        return vhosts::UpdateAccessLog(db, job.node().paths, name, m.access_log);
      case 2:
        Printf("fix vhost speed_limit [%d] max_connect[%d] access_log[%d]\n", m.speed_limit,
               m.max_connect, m.access_log);
        return vhosts::UpdateSpeedAndConnect(db, job.node().paths, name, m.speed_limit,
                                             m.max_connect, m.access_log);
      default:
        return Status::Errorf("update vhost flag[%d] not support", m.flag);
    }
  });
}

Status UpdateLogTime(Job& job, const msg::UpdateLogTime& m) {
  std::string name = AsciiName(m.name);
  // The lambda refers to `name` and `m`, which is sound because ChangeSite calls it before
  // returning.
  return ChangeSite(job, "UpdateLogTime", name, [&](Db& db) {
    return vhosts::UpdateLogRotateTime(db, name, m.log_rotate_time);
  });
}

Status UpdateVhostPgid(Job& job, const msg::UpdateVhostPgidFour& m) {
  std::string name = AsciiName(m.name);
  // Only this site is rebuilt: the other members of its old and new group do not depend on where
  // it belongs.
  return ChangeSite(job, "UpdateVhostPgid", name,
                    [&](Db& db) { return vhosts::UpdatePgidfour(db, name, m.pgid_four); });
}

Status UpdateVhostAccessLog(Job& job, const msg::UpdateVhostAccessLog& m) {
  std::string name = AsciiName(m.name);
  return ChangeSite(job, "UpdateVhostAccessLog", name, [&](Db& db) {
    return vhosts::UpdateAccessLog(db, job.node().paths, name, m.access_log);
  });
}

Status UpdateVhostRouter(Job& job, const msg::UpdateVhostRouter& m) {
  Result<Db*> db = SiteDb(job, "UpdateVhostRouter", m.name);
  if (!db.ok()) return db.status();
  std::string key = fmt::sprintf("%d_%d", m.id, m.indexd);
  Status status = vhosts::UpdateNodeRouter(**db, m.name, key);
  if (!status.ok()) return status;
  job.DelayVhost(m.name, kRebuildSite, 0,
                 job.node().settings.Int("router_flag") == kCenterNode);
  return {};
}

Status ClearUrlCache(Job& job, const msg::CleanUrlCache& m) {
  Printf("clear target cache, url[%s], vhost[%s]\n", m.url, m.vhost);
  return newTorvel(job.node()).ClearUrlCache(m.url).status();
}

Status AddDomain(Job& job, const msg::AddDomain& m) {
  std::string vhost = AsciiName(m.vhost);
  std::string domain = AsciiName(m.domain);
  // ChangeSite checks the site's name only. The domain also becomes part of certificate file
  // names, so it needs a check of its own before it is stored.
  Status checked = CheckPathName("AddDomain", domain);
  if (!checked.ok()) return checked;
  return ChangeSite(job, "AddDomain", vhost, [&](Db& db) {
    return domains::AddDomain(db, vhost, m.id, domain, m.host, m.public_setting);
  });
}

Status DelDomain(Job& job, const msg::DelDomain& m) {
  std::string vhost = AsciiName(m.vhost);
  Result<Db*> db = SiteDb(job, "DelDomain", vhost);
  if (!db.ok()) return db.status();
  Result<DomainValue> row = domains::GetByVhostAndId(**db, vhost, m.id);
  if (!row.ok()) return row.status();
  Status status = RemoveDomainCerts(job, vhost, row->Domain);
  if (status.ok()) status = domains::DelByVhostAndId(**db, vhost, m.id);
  if (!status.ok()) return status;
  RebuildSite(job, **db, vhost, kRebuildSite, m.delay);
  return {};
}

Status UpdateDomain(Job& job, const msg::UpdateDomain& m) {
  std::string vhost = AsciiName(m.vhost);
  std::string domain = AsciiName(m.domain);
  // A changed domain names certificate files just as a new one does, so the same check applies.
  Status checked = CheckPathName("UpdateDomain", domain);
  if (!checked.ok()) return checked;
  return ChangeSite(job, "UpdateDomain", vhost, [&](Db& db) {
    Printf("update vhost_name=[%s],domain=[%s]\n", vhost, domain);
    return domains::UpdateDomain(db, vhost, m.id, domain, m.host, m.public_setting,
                                 m.private_setting);
  });
}

Status AddPort(Job& job, const msg::AddPort& m) {
  return ChangeSite(job, "AddPort", m.vhost, [&](Db& db) {
    return ports::AddPort(db, Port(m.id, m.vhost, m.host, m.port));
  });
}

Status DelPort(Job& job, const msg::DelPort& m) {
  // Site and id are enough to find the row; host and port stay blank.
  return ChangeSite(job, "DelPort", m.vhost,
                    [&](Db& db) { return ports::DelPort(db, Port(m.id, m.vhost, "", 0)); });
}

Status UpdatePort(Job& job, const msg::EditPort& m) {
  return ChangeSite(job, "UpdatePort", m.vhost, [&](Db& db) {
    // Takes the same four values as AddPort, with the id telling which row to edit.
    return ports::EditPort(db, Port(m.id, m.vhost, m.host, m.port));
  });
}

Status AddVhostPort(Job& job, const msg::AddVhostPort& m) {
  return ChangeVhostPort(job, "AddVhostPort", m,
                         [&](Db& db) { return vhost_ports::AddVhostPort(db, Mapping(m)); });
}

Status DeleteVhostPort(Job& job, const msg::DelVhostPort& m) {
  // Needs only the site and the id, so no Mapping is built. An empty site removes a mapping that
  // was stored without one, again with no rebuild.
  return ChangeVhostPort(job, "DeleteVhostPort", m,
                         [&](Db& db) { return vhost_ports::DelVhostPort(db, m.vhost, m.id); });
}

Status UpdateVhostPort(Job& job, const msg::UpdateVhostPort& m) {
  // The rebuild goes to the site named in the message; with an empty name the mapping is updated
  // and nothing else happens.
  return ChangeVhostPort(job, "UpdateVhostPort", m,
                         [&](Db& db) { return vhost_ports::UpdateVhostPort(db, Mapping(m)); });
}

}  // namespace qv
