// The node identity file, the removal of node-group files and the admin
// password generator of the lifecycle calls. The calls themselves run end to
// end in tests/e2e.

#include "rpc/lifecycle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "test_support.h"

namespace qv::test {
namespace {

TEST(NodeConfigTest, IdentityFileIsFiveLinesWhateverItHeldAndWhateverTheNameHolds) {
  CaptureLog log;
  InstallTree tree;
  WriteText(tree.node().paths.Ext() + "nimbrex.xml",
            "<!--#start 200 -->\n<config>\nmany\nmore\nlines\n</config>\n");
  struct Case {
    std::string uid, nickname, expected;
  } cases[] = {
      {"77", "edge-6",
       "<!--#start 200 -->\n<config>\n\t<nimbrex uid='77'/>\n\t<hostname>edge-6</hostname>\n"
       "</config>\n"},
      // A name that would break the file is escaped, never written raw.
      {"7'8", "a&b</hostname><x>",
       "<!--#start 200 -->\n<config>\n\t<nimbrex uid='7&#39;8'/>\n"
       "\t<hostname>a&amp;b&lt;/hostname&gt;&lt;x&gt;</hostname>\n</config>\n"},
  };
  for (const Case& c : cases) {
    makeNodeConfig(tree.node().paths, c.uid, "sid", c.nickname, "user");
    EXPECT_EQ(ReadText(tree.node().paths.Ext() + "nimbrex.xml"), c.expected) << c.nickname;
  }
  EXPECT_NE(log.Out().find("create nimbrex.xml begins"), std::string::npos);
}

TEST(NodeConfigTest, OnlyNodeGroupFilesAreRemoved) {
  CaptureLog log;
  InstallTree tree;
  for (const char* name :
       {"cache.qv.xml", "a.b.qv.xml", "cache.node.xml", "nimbrex.xml", "qv.xml"}) {
    WriteText(tree.node().paths.Ext() + name, "x");
  }
  deleteNgConfig(tree.node().paths);
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(tree.node().paths.Ext())) {
    left.insert(entry.path().filename().string());
  }
  EXPECT_EQ(left, (std::set<std::string>{"cache.node.xml", "nimbrex.xml", "qv.xml"}));

  std::filesystem::remove_all(tree.node().paths.Ext());
  deleteNgConfig(tree.node().paths);
  EXPECT_NE(log.Out().find("read dir[" + tree.node().paths.Ext() + "] error["), std::string::npos);
}

TEST(AdminPasswordTest, EightCharactersOfTheAlphabetAllReachable) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";
  std::set<char> seen;
  std::set<std::string> passwords;
  for (int i = 0; i < 400; ++i) {
    Result<std::string> password = NewAdminPassword();
    ASSERT_TRUE(password.ok()) << password.status().message();
    ASSERT_EQ(password->size(), 8u);
    ASSERT_EQ(password->find_first_not_of(alphabet), std::string::npos) << *password;
    seen.insert(password->begin(), password->end());
    passwords.insert(*password);
  }
  // 3,200 draws miss one of 37 characters with a probability below 1e-36.
  EXPECT_EQ(seen.size(), alphabet.size());
  EXPECT_EQ(passwords.size(), 400u);
}

}  // namespace
}  // namespace qv::test
