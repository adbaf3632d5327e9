#pragma once

#include <cstdint>

namespace qv {

// The setting "router_flag".
enum class NodeKind : int64_t { kEdge = 0, kCenter = 1, kFourLayer = 2 };

}  // namespace qv
