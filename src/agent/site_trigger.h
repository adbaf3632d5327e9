#pragma once
// The site trigger of the delayed rebuilds: builds a site in the engine's
// transaction (first phase, `engine` given) or reloads it in the web server
// (second phase, `engine` null). True keeps the site for the second phase.

#include <string>

#include "engine/engine.h"

namespace qv {

bool DelayVhostTrigger(const std::string& vhost, int op, Engine* engine, bool is_sdk);

}  // namespace qv
