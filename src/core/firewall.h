#pragma once

#include "core/config.h"

namespace qv {

// Creates the firewall sets and the chain the web server's block rules use.
// Each command runs on its own; failures are printed and the rest goes on.
// The programs are the configured ones.
void InitIptables(const Config& config);

}  // namespace qv
