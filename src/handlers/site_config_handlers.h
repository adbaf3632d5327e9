#pragma once
// Handlers of the commands that add and remove one site item (a row of
// vhost_config) and decide what has to be regenerated.

#include "engine/engine.h"
#include "master/records.h"

namespace qv {

Status AddConfig(Job& job, const msg::AddConfig& m);
Status DelConfig(Job& job, const msg::DelConfig& m);

}  // namespace qv
