#pragma once
// The registration tables: every op handler, remote call service and named
// command of the agent. Each returns the first failed registration.

#include "engine/engine.h"
#include "engine/registry.h"
#include "master/rpc.h"

namespace qv {

Status RegisterOps(Registry& registry);
Status RegisterRpcServices(RpcEngine& rpc);
Status RegisterCommands(Registry& registry);

}  // namespace qv
