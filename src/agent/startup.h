#pragma once
// The agent's start-up sequence, from the command line to the engine's
// connection loop.

#include <functional>

#include "engine/engine.h"

namespace qv {

// Runs the agent; returns only the exit status of the diagnostic modes (the
// other paths end the process). `extra` may register more handlers on the
// engine before it starts (test builds of the agent).
int RunAgent(int argc, char** argv, const std::function<void(Engine&)>& extra = {});

}  // namespace qv
