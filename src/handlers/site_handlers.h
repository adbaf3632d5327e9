#pragma once
// Handlers of the commands that create, change and remove sites, their
// domains, their extra ports and their port mappings. Each runs inside its
// job's transaction, changes the site tables, removes the files of what it
// deletes and asks for a delayed rebuild of the site.

#include <string>

#include "engine/job.h"
#include "master/records.h"
#include "store/db.h"

namespace qv {

// True only on a center node for an existing site pinned to a router: such
// a site is reloaded through the local site-reload service.
bool isSdkVhost(const SettingsCache& settings, const std::string& name, Db& db);

// The job's transaction for a command on site `vhost`, whose name ends up in
// file names (its access-rule file, certificates, log directory); refused
// when the name would leave its directory.
Result<Db*> SiteDb(Job& job, const char* command, const std::string& vhost);

// Asks for a rebuild of the site with its SDK mark.
void RebuildSite(Job& job, Db& db, const std::string& vhost, int op = kRebuildSite,
                 int64_t delay = 0);

Status AddVhost(Job& job, const msg::AddVhost& m);
Status DelVhost(Job& job, const msg::DelVhost& m);
Status UpdateVhost(Job& job, const msg::UpdateVhost& m);
Status UpdateLogTime(Job& job, const msg::UpdateLogTime& m);
Status UpdateVhostPgid(Job& job, const msg::UpdateVhostPgidFour& m);
Status UpdateVhostAccessLog(Job& job, const msg::UpdateVhostAccessLog& m);
Status UpdateVhostRouter(Job& job, const msg::UpdateVhostRouter& m);
Status ClearUrlCache(Job& job, const msg::CleanUrlCache& m);
Status AddDomain(Job& job, const msg::AddDomain& m);
Status DelDomain(Job& job, const msg::DelDomain& m);
Status UpdateDomain(Job& job, const msg::UpdateDomain& m);
Status AddPort(Job& job, const msg::AddPort& m);
Status DelPort(Job& job, const msg::DelPort& m);
Status UpdatePort(Job& job, const msg::EditPort& m);
Status AddVhostPort(Job& job, const msg::AddVhostPort& m);
Status DeleteVhostPort(Job& job, const msg::DelVhostPort& m);
Status UpdateVhostPort(Job& job, const msg::UpdateVhostPort& m);

}  // namespace qv
