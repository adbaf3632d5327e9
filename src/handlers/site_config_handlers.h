#pragma once
// Handlers of the commands that add and remove one site item (a row of
// vhost_config) and decide what has to be regenerated.

#include "engine/job.h"
#include "handlers/ng_apply.h"
#include "master/records.h"

namespace qv {

// `hooks` serve the node group's items.
Status AddConfig(Job& job, const msg::AddConfig& m, const NgApplyHooks& hooks);
Status DelConfig(Job& job, const msg::DelConfig& m);

}  // namespace qv
