#pragma once
// A node with the shipped schema installed and its (empty) settings loaded.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "store/db.h"
#include "store/schema.h"
#include "store/settings.h"
#include "test_support.h"

namespace qv::test {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      CaptureLog quiet;
      ASSERT_TRUE(Process(*db_, tree_.node().paths).ok());
    }
    ASSERT_TRUE(LoadSetting(tree_.node()).ok());
  }

  // The text of the first row of a one-column query; "NULL" for NULL.
  std::string Text(const std::string& sql, SqlArgs args = {}) {
    std::optional<std::string> value;
    Status status = db_->QueryRow(sql, args).Scan(value);
    if (!status.ok()) return status.message();
    return value.value_or("NULL");
  }

  std::string LogRoot() { return tree_.node().paths.Root() + "/var"; }

  InstallTree tree_;
  std::unique_ptr<Db> db_ = std::move(Db::OpenFile(tree_.node().paths.Db())).value();
};

}  // namespace qv::test
