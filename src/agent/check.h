#pragma once
// "qvslave check": a health check of the installation that only reads, so
// that it can run beside the agent.

#include "core/node.h"

namespace qv {

// Prints one line per check, "ok <check>" or "FAIL <check>: <reason>", in a
// fixed order; 0 when every check passed, 1 otherwise. Reads the
// configuration and the settings into `node`.
int RunCheck(Node& node);

}  // namespace qv
