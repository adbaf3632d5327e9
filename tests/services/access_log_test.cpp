#include "services/access_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "fake_clock.h"
#include "store/db.h"
#include "store/node_init.h"
#include "upload_fixture.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// The web server's rotation suffix: 22 characters after the site name.
constexpr char kStamp[] = ".access.2026121514.log";
// sizeof counts the terminating zero, hence the minus one: ".access." is 8, the hour stamp 10 and
// ".log" 4, giving 22.
static_assert(sizeof kStamp - 1 == 22);

class AccessLogTest : public UploadFixture {
 protected:
  void SetUp() override {
    // A fatal assertion leaves only the function it is in, so without this wrapper a failed base
    // set-up would carry on into the next line.
    ASSERT_NO_FATAL_FAILURE(UploadFixture::SetUp());
    SetLogStoreDay(7);
  }

  // var/<sub>/<name> holding `content`, last modified `age_hours` ago.
  std::string Log(const std::string& sub, const std::string& name, const std::string& content,
                  double age_hours = 1) {
    fs::create_directories(Var() + sub);
    std::string path = Var() + sub + "/" + name;
    WriteText(path, content);
    // The age becomes whole seconds, so 1.5 hours gives 5400 and any fraction of a second is
    // dropped.
    timespec when{std::time(nullptr) - static_cast<std::time_t>(age_hours * 3600), 0};
    timespec times[2] = {when, when};
    // This must follow the write, which would otherwise reset the modification time to now. It is
    // EXPECT rather than ASSERT because a function returning a value cannot use the fatal form.
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    return path;
  }

  // The node-group rotation item, as start-up reads it.
  void SetLogStoreDay(int days) {
    std::unique_ptr<Db> db = Db::Open(tree_.node().paths.Db());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Run("replace into vhost_config (vhost,id,name,value) values(?,?,?,?)",
                        {".", 1, ".logrotate", R"({"Log_store_day":)" + std::to_string(days) + "}"})
                    .ok());
    // Closed before ReadLogStoreDay, which is given only the paths and so has to find the row on
    // disk.
    db->Close();
    ASSERT_EQ(ReadLogStoreDay(tree_.node().paths), days);
    shipper_.SetLogStoreDay(days);
  }

  // Site key -> decompressed content of every upload received.
  std::map<std::string, std::string> Uploads() const {
    // Keyed by site, so a second upload for the same site would overwrite the first; tests that
    // send one site twice look at the requests directly.
    std::map<std::string, std::string> uploads;
    for (const ReceivedRequest& request : server_->Requests()) {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.parts.size(), 1u);
      // The size check above does not stop the loop, so this guards the index below.
      if (request.parts.empty()) continue;
      const ReceivedPart& part = request.parts[0];
      EXPECT_EQ(part.name, "upfile");
      std::string prefix = "/uploadtop?uid=12&sid=3&nid=7&vh=";
      EXPECT_TRUE(request.target.starts_with(prefix)) << request.target;
      std::string key = request.target.substr(prefix.size());
      key = key.substr(0, key.find("&radio="));
      // Fits only logs named with kStamp; a log from another hour would fail here.
      EXPECT_EQ(part.filename, key + kStamp + std::string(".gz"));
      uploads[key] = Gunzip(part.data);
    }
    return uploads;
  }

  // Whether the operators' counters show `line`.
  testing::AssertionResult Counted(const std::string& line) const {
    // This is a substring search, so callers end the line with a newline; otherwise a count of 2
    // would also match 20.
    std::string text = RenderMetrics(counters_.Families());
    if (text.find(line) != std::string::npos) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "no " << line << "in\n" << text;
  }

  // Declared before the shipper that is built with it, so it exists first and is destroyed last.
  Counters counters_;
  AccessLogShipper shipper_{tree_.node(), counters_};  // the node's var/
};

TEST_F(AccessLogTest, AnUninitialisedNodeTouchesNothing) {
  for (const char* unset : {"master_uid", "master_sid", "master_nid"}) {
    SCOPED_TRACE(unset);
    // Each round starts from three valid ids, since the previous round left one of them at 0.
    SetSetting("master_uid", "12");
    SetSetting("master_sid", "3");
    SetSetting("master_nid", "7");
    // An initialised node would delete the first two files, as empty and as expired, and send the
    // third, so all three surviving shows the cycle stopped before touching any.
    std::string empty = Log("a", std::string("a.example") + kStamp, "");
    std::string old = Log("b", std::string("b.example") + kStamp, "GET /\n", 100);
    std::string ready = Log("c", std::string("c.example") + kStamp, "GET /\n");
    SetSetting(unset, "0");
    CaptureLog log;
    shipper_.RunCycle();
    EXPECT_EQ(log.Out(), "start send log file err[nimbrex is not init]\nSL");
    EXPECT_TRUE(FileExists(empty) && FileExists(old) && FileExists(ready));
    EXPECT_TRUE(server_->Requests().empty());
  }
}

TEST_F(AccessLogTest, OneCycleSendsRotatedLogsAndExpiresByTheHour) {
  struct File {
    const char* sub;
    std::string name;
    std::string content;
    double age_hours;
    bool kept;
  };
  const std::string site = "shop.example";
  // The retention is 7 and is compared with an age in hours: 6 hours is young enough to send or
  // keep, while 8 hours has expired.
  const File files[] = {
      {"s", site + kStamp, "GET /a\n", 1, false},                          // sent
      {"y", "young.example" + std::string(kStamp), "GET /y\n", 6, false},  // sent
      {"s", site + ".access.log", "current\n", 100, true},                 // being written
      {"e", "empty.example" + std::string(kStamp), "", 1, false},          // empty: deleted
      {"o", "old.example" + std::string(kStamp), "GET /o\n", 8, false},    // expired: deleted
      {"s", "s23456789012345678.log", "", 100, true},                      // 22 characters
      {"s", "s.1234567890.log", "GET\n", 100, true},                       // shorter
      {"s", "shop.example.access.2026121514.txt", "x\n", 100, true},       // not a log
      {"ab", "ab.example" + std::string(kStamp), "GET\n", 1, true},        // two-letter directory
      {"o", "old.example.gz", "gz", 8, false},                             // expired archive
      {"y", "young.example.gz", "gz", 6, true},
  };
  std::map<std::string, std::string> paths;
  for (const File& f : files) paths[f.name] = Log(f.sub, f.name, f.content, f.age_hours);

  CaptureLog log;
  Status status = shipper_.initManage();
  ASSERT_TRUE(status.ok()) << status.message();

  // A sent log is gone just like an expired one, so the uploads below tell the two apart.
  for (const File& f : files) EXPECT_EQ(FileExists(paths[f.name]), f.kept) << f.name;
  EXPECT_FALSE(FileExists(paths[site + kStamp] + ".gz"));
  // The whole map is compared, so an upload of the empty, expired or skipped logs would fail here
  // too.
  EXPECT_EQ(Uploads(), (std::map<std::string, std::string>{{"shop.example", "GET /a\n"},
                                                           {"young.example", "GET /y\n"}}));
  std::string out = log.Out();
  // Only the two logs to be sent are counted, not the ones deleted as empty or expired.
  EXPECT_NE(out.find("has file[2] need send\n"), std::string::npos) << out;
  EXPECT_NE(out.find("delete [" + Var() + "e]  empty file [empty.example" + kStamp + "] \n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("delete [" + Var() + "o]  expire file [old.example.gz] \n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("delete file [" + paths[site + kStamp] + "]..\n "), std::string::npos) << out;
  EXPECT_TRUE(Counted("qvslave_log_uploads_total{kind=\"access\"} 2\n"));
}

// The retention set on the shipper decides what has expired.
TEST_F(AccessLogTest, TheRetentionSetOnTheShipperDecidesExpiry) {
  struct Case {
    int64_t days;
    bool kept;
  };
  // The database still says 7 from set-up, so keeping an 8-hour-old file at 10 shows that the
  // shipper's own value decides. The file is written afresh each round.
  for (const Case& c : {Case{10, true}, Case{7, false}}) {
    std::string path = Log("o", "old.example.gz", "gz", 8);
    shipper_.SetLogStoreDay(c.days);
    ASSERT_TRUE(shipper_.initManage().ok());
    EXPECT_EQ(FileExists(path), c.kept) << c.days;
  }
}

// On the node's clock a rotated log is kept for exactly its retention (in
// hours) after its last change, and goes one second later.
TEST_F(AccessLogTest, ExpiryIsExactOnTheNodesClock) {
  FakeClock clock;
  tree_.node().clock = &clock;
  const std::string path = Log("o", "old.example.gz", "gz");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  const int64_t changed = info.st_mtime;
  for (int64_t age : {int64_t{0}, int64_t{7 * 3600}, int64_t{7 * 3600 + 1}}) {
    clock.Set(changed + age);
    ASSERT_TRUE(shipper_.initManage().ok());
    EXPECT_EQ(FileExists(path), age <= 7 * 3600) << age;
  }
  tree_.node().clock = &Clock::Real();
}

TEST_F(AccessLogTest, OnlyTheNewestLogOfASiteGoesInOneCycle) {
  // The stamp in the name and the file's age agree on which is older, so this does not show which
  // of them sets the order.
  Log("s", "shop.example.access.2026121513.log", "older\n", 2);
  Log("s", "shop.example.access.2026121514.log", "newer\n", 1);
  ASSERT_TRUE(shipper_.initManage().ok());
  ASSERT_EQ(server_->Requests().size(), 1u);
  EXPECT_EQ(Gunzip(server_->Requests()[0].parts.at(0).data), "newer\n");
  EXPECT_TRUE(FileExists(Var() + "s/shop.example.access.2026121513.log"));

  ASSERT_TRUE(shipper_.initManage().ok());
  // The server keeps earlier requests, so the second cycle's upload is at index 1.
  ASSERT_EQ(server_->Requests().size(), 2u);
  EXPECT_EQ(Gunzip(server_->Requests()[1].parts.at(0).data), "older\n");
  EXPECT_TRUE(fs::is_empty(Var() + "s"));
}

TEST_F(AccessLogTest, ACentreNodeCompressesWithoutUploading) {
  SetSetting("router_flag", "1");
  std::string path = Log("s", std::string("shop.example") + kStamp, "GET /\n");
  CaptureLog log;
  ASSERT_TRUE(shipper_.initManage().ok());
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_FALSE(FileExists(path));
  // The archive stays beside where the log was; the check is fatal because the next line reads it.
  ASSERT_TRUE(FileExists(path + ".gz"));
  EXPECT_EQ(Gunzip(ReadText(path + ".gz")), "GET /\n");
  EXPECT_NE(log.Out().find("is center node. skip send file=[" + path + ".gz].\n"),
            std::string::npos)
      << log.Out();
}

TEST_F(AccessLogTest, AnUnreachableServiceGetsThreeTriesThenTheLogGoes) {
  RefusedPort refused;
  Config& config = tree_.node().config;
  // Changed after the shipper was built, which works because the shipper reads the port from the
  // node's live configuration.
  config.log_upload_port = refused.port();
  std::string path = Log("s", std::string("shop.example") + kStamp, "GET /\n");
  CaptureLog log;
  Status status = shipper_.initManage();
  EXPECT_FALSE(status.ok());  // the cycle reports the lost log
  EXPECT_FALSE(FileExists(path));
  // Neither the log nor its archive is left for a later cycle once the tries are used up.
  EXPECT_FALSE(FileExists(path + ".gz"));
  std::string out = log.Out();
  size_t tries = 0;
  // Searching from one past the last match keeps the loop moving; starting at the match itself
  // would find it forever.
  for (size_t at = out.find("upload file err["); at != std::string::npos;
       at = out.find("upload file err[", at + 1)) {
    ++tries;
  }
  EXPECT_EQ(tries, 3u) << out;
  // Failures count tries, not logs: one log gives 3.
  EXPECT_TRUE(Counted("qvslave_log_upload_failures_total{kind=\"access\"} 3\n"));
  EXPECT_TRUE(Counted("qvslave_log_uploads_total{kind=\"access\"} 0\n"));
}

TEST_F(AccessLogTest, AnUnreadableLogDirectoryFailsTheCycle) {
  fs::remove_all(Var());
  CaptureLog log;
  shipper_.RunCycle();
  // Only the start and end of the message are checked, leaving the error text between them free to
  // vary.
  EXPECT_TRUE(log.Out().starts_with("start send log file err[" + Var())) << log.Out();
  EXPECT_TRUE(log.Out().ends_with("]\nSL")) << log.Out();
}

TEST_F(AccessLogTest, TheUploadHostComesFromThePattern) {
  SetSetting("master_sub_domain", "n5");
  SetSetting("log_radio", "30");
  Config& config = tree_.node().config;
  // With uid 12, sub-domain n5 and the domain below, this expands to 12n5.log.cdn.example.
  config.log_upload_host = "{uid}{sub_domain}.{domain}";
  config.log_service_domain = "log.cdn.example";
  config.log_upload_port = 3341;
  EXPECT_EQ(shipper_.getUploadUrl("a.example"),
            "https://12n5.log.cdn.example:3341/uploadtop?uid=12&sid=3&nid=7&vh=a.example&radio=30");
  // A site name cannot add parameters of its own.
  EXPECT_EQ(shipper_.getUploadUrl("a&radio=0"),
            "https://12n5.log.cdn.example:3341/uploadtop?uid=12&sid=3&nid=7&vh=a%26radio=0&radio=30");
}

}  // namespace
}  // namespace qv::test
