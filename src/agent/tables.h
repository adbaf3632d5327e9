#pragma once
// The registration tables: every op handler, remote call service and named
// command of the agent. Each returns the first failed registration.

#include "engine/engine.h"
#include "engine/registry.h"
#include "handlers/node_rebuild.h"
#include "master/rpc.h"

namespace qv {

// `builder` outlives the registry.
Status RegisterOps(Registry& registry, const NodeBuilder& builder);
Status RegisterRpcServices(RpcEngine& rpc);
Status RegisterCommands(Registry& registry, const NodeBuilder& builder);

}  // namespace qv
