#pragma once
// The site trigger of the delayed rebuilds: builds a site in the engine's
// transaction (first phase, `engine` given) or reloads it in the web server
// (second phase, `engine` null). True keeps the site for the second phase.

#include <string>

#include "core/counters.h"
#include "engine/engine.h"
#include "handlers/node_rebuild.h"

namespace qv {

class SiteTrigger {
 public:
  // The builder and the counters outlive the trigger.
  SiteTrigger(const NodeBuilder& builder, Counters& counters)
      : builder_(builder), counters_(counters) {}
  bool operator()(const std::string& vhost, int op, Engine* engine, bool is_sdk) const;

 private:
  Status Build(Db& db, const std::string& vhost, int op) const;

  void Count(const std::string& vhost, const Status& built) const;

  const NodeBuilder& builder_;
  Counters& counters_;
};

}  // namespace qv
