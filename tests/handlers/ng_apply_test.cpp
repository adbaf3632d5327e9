// The effects of the node-group items (certificate pair, module file, log
// rotation) and the inputs the handler loads for their texts, on a real store
// in a sandbox installation.

#include "handlers/ng_apply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "handlers/ng_config.h"
#include "node_store.h"
#include "store/settings.h"
#include "store/site_items.h"
#include "test_support.h"

namespace qv {
namespace {

// SetUp puts this into the node's config so that the geo item has a base to build its url from;
// one test below clears it again.
constexpr char kGeoBase[] = "https://geo.example.net";

// The mask 07777 drops the file-type bits and keeps the permission, setuid, setgid and sticky
// bits, so a plain owner-only file compares equal to 0600. When stat fails, the expectation
// records it and the zeroed struct makes the result 0, since a function that returns a value
// cannot use ASSERT.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Members are destroyed in reverse order, so db_ closes its database before tree_ goes away. Keep
// db_ declared after tree_.
class NgApplyTest : public testing::Test {
 protected:
  // The store has to exist before Db::Open can open it. ASSERT_NO_FATAL_FAILURE is needed because
  // an ASSERT inside a helper only leaves that helper, not the caller.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(test::InitNodeStore(tree_.node()));
    db_ = Db::Open(tree_.node().paths.Db());
    ASSERT_TRUE(db_);
    tree_.node().config.geo_download_base = kGeoBase;
  }

  // Hands over both the open database and the node's settings, the same pair that the code under
  // test is given through the node and the database argument.
  void Set(const std::string& name, const std::string& value) {
    ASSERT_TRUE(ChangeSetting(*db_, tree_.node().settings, name, value).ok());
  }
  // The helper takes the id before the value, while AddConfig wants the value first and the id
  // last.
  void Store(const std::string& name, int64_t id, const std::string& value) {
    ASSERT_TRUE(vhost_configs::AddConfig(*db_, ".", name, value, id).ok());
  }

  // Applies the item and renders its text; returns the text and what was
  // printed after the line that names the item.
  std::pair<std::string, std::string> Generate(const std::string& name, const std::string& value) {
    // The capture grows over the whole test, so the size taken here separates this call's output
    // from that of earlier ones.
    size_t before = log_.Out().size();
    std::string text = ngTemplateConfig(tree_.node(), name, value, *db_, hooks_);
    std::string log = log_.Out().substr(before);
    std::string named = "build nodeGroup config name [" + name + "]";
    // Each item that is really built prints its name first. A skipped item prints another line, so
    // it cannot go through this helper.
    EXPECT_TRUE(log.starts_with(named)) << log;
    // Cuts off the naming line with its newline. Output without any newline has nothing after that
    // line, which gives an empty log.
    size_t end = log.find('\n');
    return {text, end == std::string::npos ? "" : log.substr(end + 1)};
  }

  test::InstallTree tree_;
  test::CaptureLog log_;
  std::unique_ptr<Db> db_;
  std::vector<int64_t> log_store_days_;
  // The hook appends each retention value to log_store_days_, so a test sees both whether it was
  // called and with what.
  NgApplyHooks hooks_{
      .set_log_store_day = [this](int64_t days) { log_store_days_.push_back(days); }};
};

// The texts that read the store get the rows of the site "." from the
// handler: "bltime" only as record 1, every ".param" row in order.
TEST_F(NgApplyTest, TextsReadTheStoredRows) {
  // The expected text is split at the point where a ban time is inserted: head and tail joined
  // directly mean no timeout, and " timeout 600 " between them means 600 seconds.
  const std::string ipset_head =
      "<!--#start 500 -->\n<config>\n\t<block_ip_cmd>/usr/sbin/ipset add blacklist ${ip}";
  const std::string ipset_tail =
      "</block_ip_cmd>\n\t<unblock_ip_cmd>/usr/sbin/ipset del blacklist ${ip}</unblock_ip_cmd>\n"
      "\t<flush_ip_cmd>/usr/sbin/ipset flush blacklist</flush_ip_cmd>\n</config>\n";
  // A row under id 2 must not be picked up. The text is still produced, only without a timeout,
  // and the failed lookup is logged.
  ASSERT_NO_FATAL_FAILURE(Store("bltime", 2, R"({"Time":600})"));
  auto [other_id, other_log] = Generate(".iptables", R"({"Status":2})");
  EXPECT_EQ(other_id, ipset_head + ipset_tail);
  EXPECT_TRUE(other_log.starts_with("get bltime err[")) << other_log;
  // The same value under id 1 is found, so the timeout appears and nothing is logged after the
  // naming line.
  ASSERT_NO_FATAL_FAILURE(Store("bltime", 1, R"({"Time":600})"));
  EXPECT_EQ(Generate(".iptables", R"({"Status":2})"),
            std::make_pair(ipset_head + " timeout 600 " + ipset_tail, std::string()));

  ASSERT_NO_FATAL_FAILURE(Store(".param", 1, R"({"Paramname":"id","Paramvalue":"1"})"));
  // An undecodable row between two good ones must be passed over without ending the loop, or "cmd"
  // would be missing from the text.
  ASSERT_NO_FATAL_FAILURE(Store(".param", 2, "not json"));
  ASSERT_NO_FATAL_FAILURE(Store(".param", 3, R"({"Paramname":"cmd","Paramvalue":"rm"})"));
  // The value passed in is empty, so whatever the text holds comes from the stored rows.
  std::string param = Generate(".param", "").first;
  size_t id = param.find("name='id'");
  size_t cmd = param.find("name='cmd'");
  EXPECT_NE(id, std::string::npos) << param;
  EXPECT_NE(cmd, std::string::npos) << param;
  // Row 1 has to come before row 3 in the text, which the two positions show.
  EXPECT_LT(id, cmd);
}

// A center node builds no client-facing rules and marks its parents.
TEST_F(NgApplyTest, TheNodeKindComesFromTheSettings) {
  // A router_flag of "1" makes this a center node.
  ASSERT_NO_FATAL_FAILURE(Set("router_flag", "1"));
  // Calls ngTemplateConfig directly, because a skipped item does not print the line that Generate
  // expects first.
  size_t before = log_.Out().size();
  EXPECT_EQ(
      ngTemplateConfig(tree_.node(), ".anticc", R"({"Request":"1","Second":"1"})", *db_, hooks_),
      "");
  EXPECT_EQ(log_.Out().substr(before), "center node skip ng config [.anticc]\n");
  EXPECT_NE(Generate(".upstream_sign", "k1").first.find("<mark_parent sign='k1'>"),
            std::string::npos);
  // Changing the flag back on the same node drops the mark again, so the kind follows the current
  // setting and not the one seen by an earlier call.
  ASSERT_NO_FATAL_FAILURE(Set("router_flag", "0"));
  EXPECT_EQ(Generate(".upstream_sign", "k1").first.find("<mark_parent"), std::string::npos);
}

// The listener's certificate pair is written owner-only; a refused port
// keeps the pair of the previous value.
TEST_F(NgApplyTest, HttpsWritesTheCertificatePair) {
  std::string crt = tree_.node().paths.Ssl() + "nodegroup_config.server.crt";
  std::string key = tree_.node().paths.Ssl() + "nodegroup_config.server.key";
  EXPECT_EQ(NodeGroupCertPath(tree_.node().paths), crt);
  EXPECT_EQ(NodeGroupKeyPath(tree_.node().paths), key);
  // Port 443 is accepted, so both files are written. The later checks need this first pair, hence
  // the ASSERT.
  ASSERT_NE(Generate(".https", R"({"Certificate":"CERT-1","Key":"KEY-1","Port":"443"})").first, "");
  EXPECT_EQ(test::ReadText(crt), "CERT-1");
  EXPECT_EQ(test::ReadText(key), "KEY-1");
  EXPECT_EQ(Mode(crt), 0600u);
  EXPECT_EQ(Mode(key), 0600u);
  // Port 3311 is refused with an empty text. The port has to be checked before anything is
  // written, otherwise CERT-2 would already have replaced CERT-1.
  EXPECT_EQ(Generate(".https", R"({"Certificate":"CERT-2","Key":"KEY-2","Port":"3311"})").first,
            "");
  EXPECT_EQ(test::ReadText(crt), "CERT-1");
  EXPECT_EQ(test::ReadText(key), "KEY-1");
}

TEST_F(NgApplyTest, HttpsReportsAnUnwritableCertificate) {
  // With its directory gone the certificate file cannot be created, and the item must then yield
  // no text that would point to a missing file.
  std::filesystem::remove_all(tree_.node().paths.Ssl());
  auto [text, log] = Generate(".https", R"({"Certificate":"C","Key":"K","Port":"443"})");
  EXPECT_EQ(text, "");
  EXPECT_TRUE(log.starts_with("create certificate file err[")) << log;
}

// Log rotation: the schedule and ratio settings, every site's schedule, and
// the retention days handed to the log shipper.
TEST_F(NgApplyTest, LogRotateStoresSettingsAndSiteSchedules) {
  // Two sites are needed to see that the schedule goes to each row and not just to one.
  for (const char* site : {"a.com", "b.com"}) {
    ASSERT_TRUE(db_->Run("insert into vhost (name) values (?)", {site}).ok());
  }
  struct {
    std::string value, schedule, radio, days;
  } cases[] = {
      {R"({"Log_rotate_time":"5","Log_type":"minute","Radio":20})", "*/5 * * * *", "20", "7"},
      {R"({"Log_rotate_time":"3","Log_type":"hour","Radio":0,"Log_store_day":15})", "0 */3 * * *",
       "0", "15"},
      {R"({"Log_rotate_time":"2","Radio":50,"Log_store_day":30})", "0 */2 * * *", "50", "30"},
      {R"({"Log_rotate_time":"5","Log_type":"minute","Radio":1})", "*/5 * * * *", "1", "7"},
  };
  for (const auto& c : cases) {
    auto [text, log] = Generate(".logrotate", c.value);
    ASSERT_NE(text, "") << c.value;
    EXPECT_EQ(log, "update all vhost log_rotate_time " + c.schedule + "\n");
    EXPECT_EQ(tree_.node().settings.Str("log_rotate_time"), c.schedule);
    EXPECT_EQ(tree_.node().settings.Str("log_radio"), c.radio);
    // back() on an empty vector is undefined, so the test stops here if the hook was never called.
    ASSERT_FALSE(log_store_days_.empty());
    EXPECT_EQ(std::to_string(log_store_days_.back()), c.days);
    std::vector<std::string> schedules;
    Result<Rows> rows = db_->Query("select log_rotate_time from vhost order by name");
    ASSERT_TRUE(rows.ok());
    // Next() moves to a row before Scan reads it, so the loop also copes with an empty result.
    while (rows->Next()) {
      std::string schedule;
      ASSERT_TRUE(rows->Scan(schedule).ok());
      schedules.push_back(schedule);
    }
    EXPECT_EQ(schedules, (std::vector<std::string>{c.schedule, c.schedule})) << c.value;
  }
}

TEST_F(NgApplyTest, PlaceBlackWhiteNeedsTheDownloadBase) {
  // Undoes what SetUp configured. Without a base no url can be formed, so the item gives no text
  // and one explaining line.
  tree_.node().config.geo_download_base.clear();
  auto [text, log] = Generate(".place_black_white", R"({"ViewGroupName":"cn_black"})");
  EXPECT_EQ(text, "");
  EXPECT_EQ(log, "place black white: geo_download_base is not configured\n");
}

class NgModuleTest : public NgApplyTest {
 protected:
  std::string Dir() { return tree_.node().paths.Root() + "/etc/js_module_extend/"; }
  // The module's bytes, base64 "Y29uc29sZS5sb2coMSk7" is "console.log(1);".
  static std::string Value(const std::string& file_name,
                           const std::string& file = "Y29uc29sZS5sb2coMSk7") {
    // The parts are joined without JSON escaping, so file names with quotes or backslashes would
    // make the value invalid for the wrong reason.
    return R"({"Config":"c","FileName":")" + file_name + R"(","File":")" + file + R"("})";
  }
  // The overload with an error code gives an empty range when the directory does not exist, so
  // tests that expect no files need not create it first.
  std::vector<std::string> DirEntries() {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(Dir(), ignored)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
};

// The module file holds the decoded bytes, owner-only, and no node-group
// file is asked for; a new value replaces the file whole.
TEST_F(NgModuleTest, WritesTheDecodedModule) {
  auto [text, log] = Generate(".js_module_extend", Value("m.js"));
  EXPECT_EQ(text, "");
  EXPECT_EQ(log, "build js module extend...\n");
  EXPECT_EQ(test::ReadText(Dir() + "m.js"), "console.log(1);");
  EXPECT_EQ(Mode(Dir() + "m.js"), 0600u);
  // "YWI=" decodes to the two bytes "ab", shorter than the 15 bytes before, so any rest of the old
  // content would show in the next check.
  EXPECT_EQ(Generate(".js_module_extend", Value("m.js", "YWI=")).first, "");
  EXPECT_EQ(test::ReadText(Dir() + "m.js"), "ab");
  // Exactly one entry also means that no temporary file is left beside the module.
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"m.js"});
  // This value carries other bytes than the file now holds, so the deletion goes by FileName and
  // not by content.
  deleteJSModuleExtendFile(tree_.node().paths, Value("m.js"));
  EXPECT_TRUE(DirEntries().empty());
}

// Names that would leave the module directory and values that do not
// decode write nothing and say why in one line.
TEST_F(NgModuleTest, RefusesBadNamesAndValues) {
  // "..m.js" would stay inside the directory but is refused as well. "YWI" lacks its padding and
  // so does not count as base64, and a numeric FileName fails to decode.
  struct {
    std::string value, log;
  } cases[] = {
      {Value("../m.js"), "buildJSModuleExtend: refused name [../m.js]"},
      {Value("a/m.js"), "buildJSModuleExtend: refused name [a/m.js]"},
      {Value(".."), "buildJSModuleExtend: refused name [..]"},
      {Value("."), "buildJSModuleExtend: refused name [.]"},
      {Value("..m.js"), "buildJSModuleExtend: refused name [..m.js]"},
      {Value(""), "buildJSModuleExtend: refused name []"},
      {Value("m.js", "not base64!"), "js module extend config json unmarshal error,err="},
      {Value("m.js", "YWI"), "js module extend config json unmarshal error,err="},
      {R"({"FileName":5})", "js module extend config json unmarshal error,err="},
  };
  for (const auto& c : cases) {
    auto [text, log] = Generate(".js_module_extend", c.value);
    EXPECT_EQ(text, "");
    // Has to be an ASSERT, as substr below throws when the output is shorter than this first line.
    ASSERT_TRUE(log.starts_with("build js module extend...\n")) << log;
    std::string line = log.substr(std::string("build js module extend...\n").size());
    EXPECT_TRUE(line.starts_with(c.log)) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  }
  EXPECT_TRUE(DirEntries().empty());
  // From the module directory "../m.js" leads to this path, so nothing may appear here.
  EXPECT_FALSE(test::FileExists(tree_.node().paths.Root() + "/etc/m.js"));
}

TEST_F(NgModuleTest, DeleteKeepsFilesOutsideTheDirectory) {
  // The file lies one level above the module directory, where "../keep.js" leads, so a deletion
  // that followed the name would remove it.
  test::WriteText(tree_.node().paths.Etc() + "keep.js", "x");
  deleteJSModuleExtendFile(tree_.node().paths, Value("../keep.js"));
  EXPECT_TRUE(test::FileExists(tree_.node().paths.Etc() + "keep.js"));
  EXPECT_NE(log_.Out().find("deleteJSModuleExtendFile: refused name [../keep.js]"),
            std::string::npos);
}

}  // namespace
}  // namespace qv
