#pragma once
// What rendering needs besides a site's own rows: the node (its paths and
// settings), the node's kind, the upstream names of the last login and the
// router table.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/node.h"
#include "core/node_kind.h"
#include "render/router_table.h"

namespace qv {

class CertFiles;

struct RenderEnv {
  RenderEnv() = default;
  RenderEnv(const Node& node, std::string upstream, const RouterTable* routers)
      : node(&node), upstream(std::move(upstream)), routers(routers) {}
  // The node's own: its kind read from its settings.
  static RenderEnv Of(const Node& node, std::string upstream = {}, std::string live_upstream = {},
                      const RouterTable* routers = nullptr) {
    RenderEnv env(node, std::move(upstream), routers);
    env.node_kind = node.settings.Kind();
    env.live_upstream = std::move(live_upstream);
    return env;
  }

  // The loopback endpoint's host and port, which generated rules send
  // requests to.
  std::pair<std::string_view, std::string_view> Loopback() const {
    std::string_view listen = node ? node->config.loopback_listen : kDefaultLoopbackListen;
    size_t colon = listen.rfind(':');
    return {listen.substr(0, colon),
            colon == std::string_view::npos ? "" : listen.substr(colon + 1)};
  }

  const Node* node = nullptr;  // null only where nothing is written or read from the node
  NodeKind node_kind = NodeKind::kEdge;
  std::string upstream;
  std::string live_upstream;
  const RouterTable* routers = nullptr;  // null: no routers
  // The site-file directory's certificate files, listed by a rebuild of
  // every site and shared by its builds; null: each removal is tried.
  std::shared_ptr<CertFiles> cert_files = nullptr;
};

}  // namespace qv
