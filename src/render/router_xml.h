#pragma once
// router.xml in the web server's ext/ directory: one upstream server
// definition per router that applies to this node, with its gateways as
// nodes.

#include <string>
#include <vector>

#include "store/db.h"
#include "store/node_tables.h"
#include "util/status.h"

namespace qv {

std::string RouterXmlPath(const Paths& paths);

// The file's text. A row whose gateway text is not a JSON array is printed
// and left out.
std::string RenderRouterXml(const std::vector<AddrouterParam>& rows);

// Writes router.xml (mode 0644) from the routers that apply to this node.
// When they cannot be read the old file is removed and the error returned.
Status BuildRouterXml(Db& db, const Node& node);

// Removes router.xml when it exists.
Status RemoveRouterXml(const Paths& paths);

}  // namespace qv
