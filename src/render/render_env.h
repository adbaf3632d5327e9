#pragma once
// What rendering needs besides a site's own rows: the node's kind, the
// upstream names of the last login and the router table.

#include <cstdint>
#include <string>
#include <utility>

#include "render/router_table.h"

namespace qv {

// The setting "router_flag".
enum class NodeKind : int64_t { kEdge = 0, kCenter = 1, kFourLayer = 2 };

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
