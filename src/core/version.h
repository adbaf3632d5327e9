#pragma once
// The agent's version, as reported to the master and the web server's callers.

namespace qv {

inline constexpr char kAgentVersion[] = "4.6.4";

}  // namespace qv
