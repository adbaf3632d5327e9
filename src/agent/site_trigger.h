#pragma once
// The site trigger of the delayed rebuilds: builds a site in the engine's
// transaction (first phase, `engine` given) or reloads it in the web server
// (second phase, `engine` null). True keeps the site for the second phase.

#include <string>

#include "engine/engine.h"
#include "handlers/node_rebuild.h"

namespace qv {

class SiteTrigger {
 public:
  // The builder outlives the trigger.
  explicit SiteTrigger(const NodeBuilder& builder) : builder_(builder) {}
  bool operator()(const std::string& vhost, int op, Engine* engine, bool is_sdk) const;

 private:
  Status Build(Db& db, const std::string& vhost, int op) const;

  const NodeBuilder& builder_;
};

}  // namespace qv
