#pragma once
// What rendering needs besides a site's own rows: the node's kind, the
// upstream names of the last login and the router table.

#include <cstdint>
#include <string>
#include <utility>

#include "core/node_kind.h"
#include "render/router_table.h"

namespace qv {

struct RenderEnv {
  RenderEnv() = default;
  RenderEnv(std::string upstream, const RouterTable* routers)
      : upstream(std::move(upstream)), routers(routers) {}

  NodeKind node_kind = NodeKind::kEdge;
  std::string upstream;
  std::string live_upstream;
  const RouterTable* routers = nullptr;  // null: no routers
};

}  // namespace qv
