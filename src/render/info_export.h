#pragma once
// The node identity file that the web server's log processing reads:
// etc/nimbrex.vhost.log.json, holding the node's ids and shared key.

#include "core/node.h"
#include "util/status.h"

namespace qv {

// Writes {"Uid":..,"Nid":..,"Ngid":..,"Skey":"..","Namespace":".."} from the
// settings, replacing the file atomically with mode 0600 (it holds the key).
Status BuildVhostInfoToFile(const Node& node);

}  // namespace qv
