#pragma once
// Every status the process ends with, and the one way code below the agent
// ends it: the agent installs how (ExitProcess) at start-up; the store, the
// handlers, the services and the RPC calls return a status or ask their
// owner instead.

#include <string_view>

namespace qv {

inline constexpr int kExitOk = 0;
inline constexpr int kExitInterrupted = 1;     // SIGINT, after the thread report
inline constexpr int kExitRefused = 2;         // a rejected option or a broken invariant
inline constexpr int kExitAlreadyRunning = 3;  // another agent holds the installation
inline constexpr int kExitRestart = 99;        // the supervisor starts the agent again

// Ends the process with `status`, writing `words` (if any) last.
using ProcessEnd = void (*)(int status, std::string_view words);

// The end of a broken invariant (a misused store handle): installed once,
// before any thread starts.
void SetBrokenInvariantEnd(ProcessEnd end);
// Ends through the installed end with kExitRefused; aborts when none was
// installed.
[[noreturn]] void BrokenInvariant(std::string_view words);

}  // namespace qv
