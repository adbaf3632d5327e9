#pragma once
// A node's database for in-process tests of the engine and the handlers.
// Header-only: only tests that link the store include it.

#include <gtest/gtest.h>

#include "core/node.h"
#include "store/db.h"
#include "store/schema.h"
#include "store/settings.h"

namespace qv::test {

// The shipped schema and the first-time settings of node 12 in `node`'s
// database, loaded into its settings. Call with ASSERT_NO_FATAL_FAILURE.
inline void InitNodeStore(Node& node) {
  std::unique_ptr<Db> db = Db::Open(node.paths.Db());
  ASSERT_TRUE(db);
  ASSERT_TRUE(Process(*db, node.paths).ok());
  ASSERT_TRUE(InitSetting(*db, node, 12, "").ok());
  db->Close();
  ASSERT_TRUE(LoadSetting(node).ok());
}

}  // namespace qv::test
