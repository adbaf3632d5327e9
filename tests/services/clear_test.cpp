/*
 * Runs Clear on a throwaway install tree next to a stub web server, then checks what is left under
 * var/ and which calls the stub recorded. One case mixes entries that must stay with directories
 * that must go; the other removes var/ itself and expects an error naming it and no reload.
 */
#include "services/clear.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "test_support.h"
#include "torvel_stub.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(ClearTest, RemovesLongNamedDirectoriesAndReloadsEverySite) {
  test::InstallTree tree;
  test::CaptureLog log;
  std::string var = tree.root() + "/var/";
  // The one-letter directory "a" stays, while "b1" and "tmp" have longer names and go, "tmp" with
  // everything below it. The plain file x.log stays although its name is long.
  for (const char* dir : {"a", "b1", "tmp/deep"}) fs::create_directories(var + dir);
  test::WriteText(var + "a/site.log", "kept");
  test::WriteText(var + "x.log", "kept");
  test::WriteText(var + "tmp/deep/f", "gone");
  fs::create_directories(tree.root() + "/outside");
  test::WriteText(tree.root() + "/outside/f", "kept");
  fs::create_directory_symlink(tree.root() + "/outside", var + "link");

  test::TorvelStub stub({tree.root(), true, false, "admin", "test-admin-password", "{}"});
  ASSERT_TRUE(stub.started());
  EXPECT_TRUE(Clear(tree.node()).ok());

  EXPECT_TRUE(test::FileExists(var + "a/site.log"));
  EXPECT_TRUE(test::FileExists(var + "x.log"));
  EXPECT_FALSE(test::FileExists(var + "b1"));
  EXPECT_FALSE(test::FileExists(var + "tmp"));
  EXPECT_TRUE(test::FileExists(tree.root() + "/outside/f"));  // links are not followed
  std::vector<nlohmann::json> calls = stub.Calls();
  // A single call that names no site covers them all.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["uri"], "/core.whm?whm_call=reload_vh&");
  EXPECT_TRUE(log.Out().ends_with("torvel reload vh=[],success\n")) << log.Out();
}

TEST(ClearTest, UnlistableVarReloadsNothing) {
  test::InstallTree tree;
  test::CaptureLog log;
  fs::remove_all(tree.root() + "/var");
  test::TorvelStub stub({tree.root(), true, false, "admin", "test-admin-password", "{}"});
  ASSERT_TRUE(stub.started());
  Status status = Clear(tree.node());
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("/var"), std::string::npos) << status.message();
  EXPECT_TRUE(stub.Calls().empty());
}

}  // namespace
}  // namespace qv
