#pragma once
// One agent per installation: the agent holds an exclusive lock on
// etc/qvslave.lock, which names its process id, for its whole life.

#include "core/node.h"

namespace qv {

// The exit status of a start refused because another agent holds the lock.
inline constexpr int kAlreadyRunningStatus = 3;

// Takes the lock on a descriptor that no child program inherits and keeps
// it until the process ends; the kernel lets it go however the process
// ends. When another process holds it, ends this one with
// kAlreadyRunningStatus and a line naming the installation and the holder.
// A lock file that cannot be opened or locked is reported and start-up goes
// on without it.
void HoldInstallationLock(const Paths& paths);

}  // namespace qv
