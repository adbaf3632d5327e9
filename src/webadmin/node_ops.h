#pragma once
// Node-wide operations around the admin client that the command handlers,
// the engine and start-up call: reloads that print their outcome, the query
// of the web server's version, and the management switch file.

#include <string>

#include "core/node.h"
#include "util/status.h"

namespace qv {

// Torvel::ReloadVh / ReloadVhAccess on a client with the stored
// credentials, printing "torvel reload vh=[..],success" or ",error=[..]".
Status ReloadVh(const Node& node, const std::string& name);
Status ReloadVhAccess(const Node& node, const std::string& name);

// Asks the local site-reload service (the configured site_reload_address)
// to reload one site: "reload <name>\r\n", answered "<code> <count>".
Status ReloadMServer(const Config& config, const std::string& name);

// Asks the web server for its version and stores it as "torvel_version".
// False when the web server could not be asked.
bool GetTorvelInfo(Node& node);

// Removes (true) or creates (false, empty) ../manage.sec, whose presence
// switches the web server's management interface.
void torvelTelnet(const Paths& paths, bool remove);

}  // namespace qv
