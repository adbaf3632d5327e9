#pragma once

#include "core/exit_status.h"

namespace qv {

// Blocks SIGINT in the calling thread. Call it first in start-up, before any
// thread starts (the log writer included), so every thread inherits the mask
// and only the handler's sigwait takes the signal.
void BlockInterrupt();

// Starts the task that waits for SIGINT: it prints one line per thread of
// the process (id, name, state, kernel wait channel) and ends the process
// through `end` with kExitInterrupted.
void StartInterruptHandler(ProcessEnd end);

}  // namespace qv
