#pragma once
// "qvslave check": a health check of the installation that only reads, so
// that it can run beside the agent.

#include "core/node.h"

namespace qv {

// Prints one line per check in a fixed order: "ok <check>" (followed by one
// "WARN <check>: <reason>" per value that is legal but suspect), "FAIL
// <check>: <reason>", or "skipped <check>: ..." for the checks that need the
// configuration after it failed. 0 when every check passed (warnings
// included), 1 otherwise. Reads the configuration and the settings into
// `node`.
int RunCheck(Node& node);

}  // namespace qv
