// The stand-in web server reads what the agent publishes, as the real one
// would; end-to-end tests rely on these records.

#include <gtest/gtest.h>

#include "store/db.h"
#include "store/schema.h"
#include "test_support.h"
#include "torvel_stub.h"
#include "webadmin/torvel.h"

namespace qv {
namespace {

using Json = nlohmann::json;

// The stub is built in SetUp with the default user "admin" and is destroyed before the tree it
// reads from.
class TorvelStubTest : public testing::Test {
 protected:
  void SetUp() override {
    stub_ = std::make_unique<test::TorvelStub>(
        test::TorvelStubOptions{tree_.root(), true, false, "admin", "pw", "{}"});
    ASSERT_TRUE(stub_->started());
  }
  // Builds a new client per call, so a test can switch passwords without touching shared state.
  Torvel Client(const std::string& password = "pw") {
    return Torvel(tree_.node(), Torvel::Conf{{"torvel_passwd", password}});
  }

  test::InstallTree tree_;
  test::CaptureLog log_;
  std::unique_ptr<test::TorvelStub> stub_;
};

TEST_F(TorvelStubTest, ReloadsRecordWhatTheServerWouldLoad) {
  {
    // The inner block closes the database and drops its handle before the first reload makes the
    // stub read the same file.
    Result<std::unique_ptr<Db>> db = Db::OpenFile(tree_.node().paths.Db());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(Process(**db, tree_.node().paths).ok());
    ASSERT_TRUE((*db)->Exec("INSERT INTO vhost (name) VALUES ('site1'),('site2')").ok());
    ASSERT_TRUE((*db)->Exec("INSERT INTO vhost_info (vhost,name,type,value) VALUES "
                            "('site1','a.com',0,'v1'),('site2','b.com',0,'v2')")
                    .ok());
    (*db)->Close();
  }
  test::WriteText(tree_.root() + "/cdn_home/site1.access.xml", "<access/>\n");
  // The expected order follows the number after #start: 5, 20, 300. Sorting by name would put
  // a.qv.xml before b.qv.xml, and sorting the numbers as text would put 5 last. other.xml has
  // neither the .qv.xml ending nor a mark and must not be listed.
  test::WriteText(tree_.root() + "/ext/b.qv.xml", "<!--#start 20 -->\n");
  test::WriteText(tree_.root() + "/ext/a.qv.xml", "<!--#start 300 -->\n");
  test::WriteText(tree_.root() + "/etc/error_x.xml", "<!--#start 5 -->\n");
  test::WriteText(tree_.root() + "/ext/other.xml", "<x/>\n");

  Torvel torvel = Client();
  ASSERT_TRUE(torvel.ReloadVh("site1").ok());
  ASSERT_TRUE(torvel.ReloadVh("").ok());
  ASSERT_TRUE(torvel.ReloadVhAccess("site1").ok());
  // The call itself succeeds; the refusal shows only in the record, where access_file is null.
  ASSERT_TRUE(torvel.ReloadVhAccess("../etc/vhs").ok());
  ASSERT_TRUE(torvel.ReloadVh(".").ok());

  std::vector<Json> calls = stub_->Calls();
  ASSERT_EQ(calls.size(), 5u);
  Json one = calls[0]["loaded"];
  ASSERT_EQ(one["vhost"].size(), 1u);
  EXPECT_EQ(one["vhost"][0]["name"], "site1");
  EXPECT_EQ(one["vhost"][0]["doc_root"], "cdn_home");
  // Only site1's row may appear, although the table also holds one for site2. The insert gave no
  // id, so 0 is the column's default.
  EXPECT_EQ(one["vhost_info"], Json::parse(R"([{"vhost":"site1","name":"a.com","type":0,
                                                 "value":"v1","id":0}])"));
  EXPECT_EQ(calls[1]["loaded"]["vhost"].size(), 2u);
  EXPECT_EQ(calls[1]["loaded"]["vhost_info"].size(), 2u);
  EXPECT_EQ(calls[2]["access_file"], "<access/>\n");
  EXPECT_TRUE(calls[3]["access_file"].is_null());  // never a path outside cdn_home
  EXPECT_EQ(calls[4]["start_files"], Json::parse(R"(["etc/error_x.xml","ext/b.qv.xml",
                                                     "ext/a.qv.xml"])"));
}

TEST_F(TorvelStubTest, PasswordChangeTakesEffect) {
  ASSERT_TRUE(Client().Passwd("admin", "next-pw", "").ok());
  // The change was made with the old password, which must stop working at once: a new client still
  // using "pw" now gets 401.
  EXPECT_EQ(Client().ReloadVh("").message(), "code[401]!=200 ");
  EXPECT_TRUE(Client("next-pw").ReloadVh("").ok());
}

}  // namespace
}  // namespace qv
