#pragma once
// A node's database for in-process tests of the engine and the handlers.
// Header-only: only tests that link the store include it.

#include <gtest/gtest.h>

#include "core/run_dir.h"
#include "store/db.h"
#include "store/schema.h"
#include "store/settings.h"

namespace qv::test {

// The shipped schema and the first-time settings of node 12 at DbPath(),
// loaded into memory. Call with ASSERT_NO_FATAL_FAILURE.
inline void InitNodeStore() {
  std::unique_ptr<Db> db = Db::Open(DbPath());
  ASSERT_TRUE(db);
  ASSERT_TRUE(Process(*db).ok());
  ASSERT_TRUE(InitSetting(*db, 12, "").ok());
  db->Close();
  ASSERT_TRUE(LoadSetting().ok());
}

}  // namespace qv::test
