#pragma once

namespace qv {

// Creates the firewall sets and the chain the web server's block rules use.
// Each command runs on its own; failures are printed and the rest goes on.
void InitIptables();

}  // namespace qv
