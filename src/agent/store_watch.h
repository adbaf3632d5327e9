#pragma once
// The store's check: a store that cannot be used as a database is named,
// shown to operators and waited for, never taken for one that merely lacks
// a setting.

#include <functional>

#include "core/node.h"

namespace qv {

// Checks the store (`thorough`: every page) until it is not broken; only
// busy is not broken. Each check that finds it broken prints one line with
// the file and SQLite's error and counts it; `before_wait` runs before each
// wait of `store_retry`. True when it waited.
bool AwaitStore(const Node& node, bool thorough, const std::function<void()>& before_wait);

}  // namespace qv
