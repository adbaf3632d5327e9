#pragma once
// The registration tables: every op handler, remote call service and named
// command of the agent. Each returns the first failed registration.

#include "engine/engine.h"
#include "engine/registry.h"
#include "handlers/gconfig.h"
#include "handlers/node_rebuild.h"
#include "handlers/sync_handlers.h"
#include "master/rpc.h"
#include "rpc/autoupdate.h"
#include "rpc/preload_tasks.h"
#include "rpc/rpc_context.h"

namespace qv {

// `builder` outlives the registry; `send_drill` starts a defence-log cycle.
Status RegisterOps(Registry& registry, const NodeBuilder& builder, SendDrillNow send_drill);
// Op 62; `gconfig` outlives the registry.
Status RegisterGconfig(Registry& registry, GConfigStore& gconfig);
// Every remote call, over the node's parts in `env`.
Status RegisterRpcServices(RpcEngine& rpc, RpcEnv env);
Status RegisterCommands(Registry& registry, const NodeBuilder& builder);

}  // namespace qv
