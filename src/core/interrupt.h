#pragma once

namespace qv {

// Blocks SIGINT in the calling thread (call before any other thread starts,
// so every thread inherits the mask) and starts the task that waits for it:
// on SIGINT it prints what it can tell about the process's threads and ends
// the process with status 1.
void StartInterruptHandler();

}  // namespace qv
