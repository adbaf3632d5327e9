#pragma once
// The named commands of routers ("addrouter", "editrouter", "delrouter") and
// of product-group members ("addproductnode", "editproductnode",
// "delproductnode").

#include <memory>

#include "engine/registry.h"
#include "handlers/node_rebuild.h"

namespace qv {

// Registers the six commands; the router commands rebuild the node through
// `builder`, which outlives the registry.
Status RegisterRouterCommands(Registry& registry, const NodeBuilder& builder);

// Asks for a rebuild of every site of product group `pgid`.
void productnodeCommon(Job& job, int64_t pgid);

}  // namespace qv
