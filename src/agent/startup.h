#pragma once
// The agent's start-up sequence, from the command line to the engine's
// connection loop.

#include <functional>

#include "engine/registry.h"

namespace qv {

// Runs the agent; returns only the exit status of the diagnostic modes (the
// other paths end the process). `extra` may register more handlers before
// the engine starts (test builds of the agent).
int RunAgent(int argc, char** argv, const std::function<void(Registry&)>& extra = {});

}  // namespace qv
