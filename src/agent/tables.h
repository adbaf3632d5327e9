#pragma once
// The registration tables: every op handler, remote call service and named
// command of the agent. Each returns the first failed registration.

#include "engine/engine.h"
#include "engine/registry.h"
#include "handlers/gconfig.h"
#include "handlers/ng_apply.h"
#include "handlers/node_rebuild.h"
#include "handlers/sync_handlers.h"
#include "master/rpc.h"
#include "rpc/autoupdate.h"
#include "rpc/preload_tasks.h"
#include "rpc/rpc_context.h"

namespace qv {

// `builder` outlives the registry; `send_drill` starts a defence-log cycle;
// `node_group` serves the node-group items.
Status RegisterOps(Registry& registry, const NodeBuilder& builder, SendDrillNow send_drill,
                   NgApplyHooks node_group);
// Op 62; `gconfig` outlives the registry.
Status RegisterGconfig(Registry& registry, GConfigStore& gconfig);
// Every remote call, over the node's parts in `env`.
Status RegisterRpcServices(RpcEngine& rpc, RpcEnv env);
Status RegisterCommands(Registry& registry, const NodeBuilder& builder);

}  // namespace qv
