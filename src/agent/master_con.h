#pragma once
// MasterCon builds the engine at start-up and holds the tables that wire
// every op, named command, remote call name and site rebuild into it. This
// is the one place where subsystems are plugged into the agent core.

#include <memory>

#include "engine/engine.h"

namespace qv {

class MasterCon {
 public:
  // Builds the driver and the engine, registers the op handlers, the remote
  // call services, the named commands and the site trigger, then asks the
  // web server for its version. Runs once, before any background task.
  void InitEngine();
  // Prints "engine start..\n" and runs the connection loop.
  [[noreturn]] void StartEngine();

  Engine& engine() { return *engine_; }

 private:
  std::unique_ptr<Engine> engine_;
};

// The process's instance.
MasterCon& GetMasterCon();

// The site trigger: builds a site in the engine's transaction (first phase,
// `engine` given) or reloads it in the web server (second phase).
bool DelayVhostTrigger(const std::string& vhost, int op, Engine* engine, bool is_sdk);

}  // namespace qv
