#pragma once
// The site trigger of the delayed rebuilds: builds a site in the engine's
// transaction (first phase, `engine` given) or reloads it in the web server
// (second phase, `engine` null). True keeps the site for the second phase.

#include <string>

#include "agent/qv_driver.h"
#include "engine/engine.h"
#include "render/router_table.h"

namespace qv {

class SiteTrigger {
 public:
  // Both outlive the trigger.
  SiteTrigger(const QvDriver& driver, const RouterTable& routers)
      : driver_(driver), routers_(routers) {}
  bool operator()(const std::string& vhost, int op, Engine* engine, bool is_sdk) const;

 private:
  Status Build(Db& db, const std::string& vhost, int op) const;

  const QvDriver& driver_;
  const RouterTable& routers_;
};

}  // namespace qv
