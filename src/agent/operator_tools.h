#pragma once
// The operators' tools, run in place of the agent: "qvslave check" and
// "qvslave show SITE".

#include <optional>

namespace qv {

// The exit status of the tool the arguments name; nothing when they name
// none. A wrong use of a tool's word ends the process with status 2 and a
// usage line.
std::optional<int> RunOperatorTool(int argc, char** argv);

}  // namespace qv
