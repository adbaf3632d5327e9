// Node-group files: where each item's file lies, what the site config
// commands of the site "." write and remove, and the log-drill record of
// op 62 with its file, its rule and its reload (torvel-stub on the
// installation's unix socket).

#include "handlers/ng_config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "handler_fixture.h"
#include "handlers/gconfig.h"
#include "handlers/ng_apply.h"
#include "store/settings.h"
#include "test_support.h"
#include "torvel_stub.h"
#include "util/json.h"

namespace qv {
namespace {

using test::Rebuilds;
using Files = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

// What Flushed() returns when the node group "." was queued once. Tests compare it with this list,
// or with an empty one when no reload may happen.
const Rebuilds kReloadNodeGroup = {{".", 0, false}};

// Keeps the permission bits only. If stat fails the expectation is recorded and the result is 0,
// which also fails the comparison with 0600.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A directory where a file is expected: writing over it and removing it
// both fail.
void BlockWith(const std::string& path) { std::filesystem::create_directories(path + "/inside"); }

// Checks the mapping from item name to path without a store or handler; a bare installation tree
// is enough.
TEST(NgConfigFileNameTest, PlacesEveryKindOfName) {
  test::InstallTree tree;
  struct Case {
    std::string name;
    std::string want;  // below the installation root
  };
  // A leading "." is dropped and adds ".qv.xml", a leading "_" is dropped and adds ".node.xml",
  // and a "/" turns into "_". Names that start with "error_" after that go to etc/, the others to
  // ext/. With "._ab" both prefixes apply in turn: the dot gives "_ab.qv.xml", then the underscore
  // gives "ab.qv.xml.node.xml".
  const Case cases[] = {
      {".cache", "ext/cache.qv.xml"},       {"_cache", "ext/cache.node.xml"},
      {"error_x", "etc/error_x"},           {"a/b", "ext/a_b"},
      {"._ab", "ext/ab.qv.xml.node.xml"},   {".error_x", "etc/error_x.qv.xml"},
      {"_error_x", "etc/error_x.node.xml"}, {"plain", "ext/plain"},
  };
  for (const Case& c : cases) {
    Result<std::string> path = NgConfigFileName(tree.node().paths, c.name);
    ASSERT_TRUE(path.ok()) << c.name << ": " << path.status().message();
    // The path is compared as a string, with its "/../" left in, so it is not normalized on the
    // way.
    EXPECT_EQ(*path, tree.bin() + "/../" + c.want) << c.name;
  }
  // The name with a NUL needs its explicit length 3, or the string would end after "a" and be a
  // valid name. "..a" is refused too, although it is not a parent directory.
  for (const std::string& refused : Strings{"", ".", "..", "../x", "..a", std::string("a\0b", 3)}) {
    Result<std::string> path = NgConfigFileName(tree.node().paths, refused);
    EXPECT_FALSE(path.ok()) << refused;
    EXPECT_NE(path.status().message().find("NgConfigFileName: refused name"), std::string::npos);
  }
}

// Drives the real commands for the site "." and then looks at the three things they leave behind:
// files, rows and queued reloads.
class NgConfigTest : public test::HandlerTest {
 protected:
  // The base SetUp has to run first, as the node's id is read from the settings it prepares.
  void SetUp() override {
    HandlerTest::SetUp();
    own_id_ = tree_.node().settings.Int("master_nid");
  }

  // Command 12 stores an item. The doubled braces are fmt's way to write single ones, and name and
  // value stand without quotes in the pattern because Quoted() adds them.
  void Add(const std::string& name, int64_t id, const std::string& value) {
    Run(12, fmt::format(R"({{"vhost":".","name":{},"id":{},"value":{}}})", Quoted(name), id,
                        Quoted(value)));
  }
  // Command 13 deletes an item. It returns the status instead of demanding success, so tests can
  // also expect a failure.
  Status Del(const std::string& name, int64_t id) {
    return Send(13, fmt::format(R"({{"vhost":".","name":{},"id":{}}})", Quoted(name), id));
  }

  // The files of ext/ and the "error_" files of etc/, by their path below
  // the root.
  Files NodeFiles() const {
    // A map orders the files by path, so a comparison does not depend on the order in which the
    // directory lists them.
    Files files;
    for (const char* dir : {"ext", "etc"}) {
      for (const auto& entry : std::filesystem::directory_iterator(tree_.root() + "/" + dir)) {
        std::string name = entry.path().filename();
        // In ext/ each regular file counts, but etc/ also holds files that have nothing to do with
        // items, so there only the "error_" names are taken.
        bool node_file = std::string_view(dir) == "ext" || name.starts_with("error_");
        if (!entry.is_regular_file() || !node_file) continue;
        files[std::string(dir) + "/" + name] = test::ReadText(entry.path());
      }
    }
    return files;
  }

  std::string Path(const std::string& relative) const { return tree_.root() + "/" + relative; }

  // Gives the ids as text, in order, so that an empty list means the row is gone.
  std::vector<std::string> Rows(const std::string& name) {
    return Column("select id from vhost_config where vhost='.' and name=? order by id", {name});
  }

  // Escapes the text as a JSON string with its quotes, which lets values that are JSON themselves
  // travel inside the command.
  static std::string Quoted(const std::string& text) {
    std::string out;
    json::AppendQuoted(out, text);
    return out;
  }

  // The id under which the tests store items with a leading "_", which belong to this node alone.
  int64_t own_id_ = 0;
};

// The expected file below follows from this value; cache_part true turns into cache_part='1'.
constexpr char kCacheValue[] =
    R"({"Max_normal_size":"1g","Max_intelligent_size":"2g","Refresh_time":"60","cache_part":true})";
constexpr char kCacheFile[] =
    "<!--#start 500 -->\n\t<config>\n\t<cache  max_cache_size='1g' max_bigobj_size='2g' "
    "refresh_time='60' cache_part='1'/>\n</config>";

// One added item each: the files it leaves (new or changed), whether "." is
// reloaded, and a line it prints.
TEST_F(NgConfigTest, AddedItemsWriteTheirFiles) {
  // want is the complete set of node files after the command, not just the new one, so a stray
  // file fails the case as well. before lists files put there in advance.
  struct Case {
    const char* label;
    std::string name;
    std::string value;
    Files want;
    std::string log;
    std::string router_flag = "0";
    Files before = {};
  };
  // Plain names are stored as they come, so even the unclosed "<b>gone" is written, while an empty
  // value writes no file. Generated text is checked: "<broken" spoils the XML of ".upstream_sign",
  // so the earlier file stays. On a center node ".anticc" is skipped but ".cache" is still built.
  const Case cases[] = {
      {"group item", ".cache", kCacheValue, {{"ext/cache.qv.xml", kCacheFile}}, "file_path"},
      {"node item",
       "_cache",
       R"({"Mem_cache":"1","Disk_cache":"2","Disk_cache_dir":"/d"})",
       {{"ext/cache.node.xml",
         "<!--#start 500 -->\n\t<config>\n\t\t<cache memory='1' disk='2' disk_dir='/d'/>\n"
         "\t</config>"}},
       "build nodeGroup config name [_cache]"},
      {"verbatim error page", "error_404", "<b>gone", {{"etc/error_404", "<b>gone"}}, "file_path"},
      {"verbatim with a slash", "a/b", "x", {{"ext/a_b", "x"}}, "file_path"},
      {"verbatim empty value", "empty", "", {}, "build ng name empty\n"},
      {"center node skips",
       ".anticc",
       R"({"Request":"1","Second":"2"})",
       {},
       "center node skip ng config [.anticc]\n",
       "1"},
      {"center node builds",
       ".cache",
       kCacheValue,
       {{"ext/cache.qv.xml", kCacheFile}},
       "build nodeGroup config name [.cache]",
       "1"},
      {"unknown item", ".nothing", "{}", {}, "build nodeGroup config unkown name [.nothing]\n"},
      {"undecodable value", ".cache", "[", {}, "build cache  json unmarshal failed["},
      {"refused name", "..x", "v", {}, "NgConfigFileName: refused name [..x]"},
      {"broken text keeps the last good file",
       ".upstream_sign",
       "<broken",
       {{"ext/upstream_sign.qv.xml", "<!--#start 10 -->\n<config/>"}},
       "keep last good file [",
       "0",
       {{"ext/upstream_sign.qv.xml", "<!--#start 10 -->\n<config/>"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts with an empty ext/. From etc/ only error_404 is removed, because the
    // installation keeps other files there.
    std::filesystem::remove_all(Path("ext"));
    std::filesystem::create_directory(Path("ext"));
    std::filesystem::remove(Path("etc/error_404"));
    for (const auto& [file, text] : c.before) test::WriteText(Path(file), text);
    // Set for each case, so that the "1" of a center case does not carry over to the next.
    ASSERT_TRUE(UpdateSetting(tree_.node(), "router_flag", c.router_flag).ok());
    size_t printed = log_.Out().size();

    // Items of a single node are stored under that node's id, the group's items under 1.
    Add(c.name, c.name.starts_with("_") ? own_id_ : 1, c.value);

    EXPECT_EQ(NodeFiles(), c.want);
    // When want equals before nothing was written, as for the broken text, and then no reload may
    // be queued either.
    bool written = c.want != c.before;
    EXPECT_EQ(Flushed(), written ? kReloadNodeGroup : Rebuilds{});
    // Modes are checked only for files the command wrote; a file planted by WriteText says nothing
    // about the handler.
    for (const auto& [file, text] : written ? c.want : Files{}) {
      EXPECT_EQ(Mode(Path(file)), 0600u) << file;
    }
    // The search starts where this case's output begins, so a line printed by an earlier case
    // cannot satisfy it.
    EXPECT_NE(log_.Out().find(c.log, printed), std::string::npos) << log_.Out().substr(printed);
  }
}

// The rotation item reaches the access-log shipper through the agent's
// registration, and only with a value that decodes.
TEST_F(NgConfigTest, LogRotationHandsTheRetentionToTheShipper) {
  // Log_rotate_time must be a string. The number 2 does not decode, so the retention hook is not
  // called.
  Add(".logrotate", 1, R"({"Log_rotate_time":2})");
  EXPECT_TRUE(log_store_days_.empty());
  Add(".logrotate", 1, R"({"Log_rotate_time":"2","Radio":50,"Log_store_day":30})");
  EXPECT_EQ(log_store_days_, std::vector<int64_t>{30});
  // Radio 50 and Log_store_day 30 from the value end up as the two attributes.
  EXPECT_EQ(test::ReadText(Path("ext/logrotate.qv.xml")),
            "<config><log radio='50' logs_day='30'/></config>\n");
}

TEST_F(NgConfigTest, DeletedItemsRemoveTheirFiles) {
  Add(".cache", 1, kCacheValue);
  Add(".https", 1, R"({"Certificate":"CRT","Key":"PRIVATE","Port":"8443"})");
  // An ".https" item owns three files: its config text and the certificate pair it refers to.
  const std::vector<std::string> https = {Path("ext/https.qv.xml"),
                                          NodeGroupCertPath(tree_.node().paths),
                                          NodeGroupKeyPath(tree_.node().paths)};
  // Existing() keeps those paths that exist, so equality means that all three were written.
  EXPECT_EQ(Existing(https), https);
  // The item's value contains the private key, which must not reach the output when the command is
  // logged.
  EXPECT_EQ(log_.Out().find("PRIVATE"), std::string::npos);
  (void)Flushed();

  ASSERT_TRUE(Del(".https", 1).ok());
  // Deleting the item has to take the certificate pair along, or the private key would stay on
  // disk.
  EXPECT_TRUE(Existing(https).empty());
  EXPECT_EQ(Flushed(), kReloadNodeGroup);

  // A file that is gone already, and a row that never had one.
  std::filesystem::remove(Path("ext/cache.qv.xml"));
  // A missing file is no error for the deletion, since the wanted state is already reached. The
  // row must still go.
  ASSERT_TRUE(Del(".cache", 1).ok());
  ASSERT_TRUE(Del(".nothing", 1).ok());
  // Both deletions since the last Flushed() together leave a single entry for ".".
  EXPECT_EQ(Flushed(), kReloadNodeGroup);
  EXPECT_TRUE(Rows(".cache").empty());
  EXPECT_TRUE(NodeFiles().empty());
}

// The ".param" rows share one file: deleting one rewrites it from the rest.
TEST_F(NgConfigTest, ParamFileFollowsItsRows) {
  for (int id : {1, 2, 3}) {
    Add(".param", id, fmt::format(R"({{"Paramname":"p{}","Paramvalue":"v"}})", id));
  }
  // Collects the names in a fixed order, so "p1p3" says that p2 is missing. It does not check
  // their order in the file.
  auto names = [&] {
    std::string text = test::ReadText(Path("ext/param.qv.xml"));
    std::string found;
    for (const char* name : {"p1", "p2", "p3"}) {
      if (text.find(fmt::format("name='{}'", name)) != std::string::npos) found += name;
    }
    return found;
  };
  EXPECT_EQ(names(), "p1p2p3");
  // The row has to be gone before the file is rebuilt, otherwise p2 would be written again.
  ASSERT_TRUE(Del(".param", 2).ok());
  EXPECT_EQ(names(), "p1p3");
  EXPECT_TRUE(test::ReadText(Path("ext/param.qv.xml")).starts_with("<!--#start 499 -->\n"));
  ASSERT_TRUE(Del(".param", 1).ok());
  ASSERT_TRUE(Del(".param", 3).ok());
  // With the last row deleted there is nothing to write, and the file is removed rather than left
  // with old rules.
  EXPECT_FALSE(test::FileExists(Path("ext/param.qv.xml")));
}

// The file works in reverse: adding the item with "1" removes manage.sec, and deleting the item
// creates it. No node file is written and no reload is queued, because the item has no text of its
// own.
TEST_F(NgConfigTest, TelnetItemSwitchesTheManagementFile) {
  const std::string switch_file = Path("manage.sec");
  test::WriteText(switch_file, "");
  Add("_telnet", own_id_, "1");
  EXPECT_FALSE(test::FileExists(switch_file));
  EXPECT_EQ(Flushed(), Rebuilds{});
  EXPECT_TRUE(NodeFiles().empty());
  ASSERT_TRUE(Del("_telnet", own_id_).ok());
  EXPECT_TRUE(test::FileExists(switch_file));
}

// A file that cannot be written fails the command, and the row change goes
// back with it. A removal follows the commit that deletes the row: one that
// fails is printed, and its owed row leaves with the next commit.
TEST_F(NgConfigTest, FileErrorsFailTheCommandAndKeepTheRows) {
  Add("error_page", 1, "old");
  BlockWith(Path("ext/cache.qv.xml"));
  EXPECT_FALSE(Send(12, fmt::format(R"({{"vhost":".","name":".cache","id":1,"value":{}}})",
                                    Quoted(kCacheValue)))
                   .ok());
  EXPECT_TRUE(Rows(".cache").empty());

  std::filesystem::remove(Path("etc/error_page"));
  BlockWith(Path("etc/error_page"));
  std::string path = *NgConfigFileName(tree_.node().paths, "error_page");
  EXPECT_TRUE(Del("error_page", 1).ok());
  EXPECT_NE(log_.Out().find("remove ngconfig file error,err=remove " + path), std::string::npos)
      << log_.Out();
  EXPECT_TRUE(Rows("error_page").empty());
  EXPECT_EQ(Column("select path from owed_removal", {}), std::vector<std::string>{path});
}

// --- the log-drill record ----------------------------------------------------

using SenderCall = std::tuple<std::string, int64_t, std::string>;

// A text that occurs nowhere else, so finding it in the output or in an error can only mean that
// the key leaked.
constexpr char kSkey[] = "drill-secret-key";

// The tag is used twice, as opening and closing element, and the count once. For "response" and 30
// the rule sits in <response> and ends with <log_drill>30</log_drill>.
std::string DrillFile(const char* tag, int count) {
  return fmt::format(
      "<!--#start 200 -->\n<config>\n\t<{0}>\n\t\t<table name='BEGIN'>\n"
      "\t\t\t<chain  action='continue' >\n\t\t\t\t<mark_flag log_drill='1' ></mark_flag>\n"
      "\t\t\t</chain>\n\t\t</table>\n\t</{0}>\n\t<log_drill>{1}</log_drill>\n</config>\n",
      tag, count);
}

// Only seq, url and model vary; count 30 and auto 60 are fixed and return in the expected file,
// log lines and sender calls. The default model 1 yields a "response" rule.
msg::GConfig Record(int64_t seq, const std::string& url, int64_t model = 1) {
  msg::GConfig cfg;
  cfg.seq = seq;
  cfg.drill_url = url;
  cfg.drill_count = 30;
  cfg.drill_auto = 60;
  cfg.drill_model = model;
  cfg.skey = kSkey;
  return cfg;
}

// Adds the op 62 handler to the registry together with a store whose sender only records its
// calls, so the tests see the rule file, the saved record, the reloads and the sender separately.
class GConfigTest : public test::HandlerTest {
 protected:
  // The stub has to be up before anything can ask for a reload, and the op is registered only
  // after the base has set up the node.
  void SetUp() override {
    ASSERT_TRUE(stub_.started());
    HandlerTest::SetUp();
    ASSERT_TRUE(RegisterGconfig(registry_, store_).ok());
  }

  // The node group's reloads ("reload" calls) so far.
  size_t NodeGroupReloads() const {
    // Calls without a "whm_call" field read as empty and are not counted, so other traffic to the
    // stub does no harm.
    size_t count = 0;
    for (const nlohmann::json& call : stub_.Calls())
      count += call.value("whm_call", "") == "reload";
    return count;
  }

  std::string DrillPath() const { return tree_.root() + "/ext/log_drill.node.xml"; }
  std::string StorePath() const { return tree_.etc() + "/g_config.json"; }

  test::TorvelStub stub_{{tree_.root(), true, false, "admin", "test-admin-password", "{}"}};
  std::vector<SenderCall> sent_;
  // The sender notes url, interval and key in that order and reports success with a default
  // Status.
  GConfigStore store_{tree_.node(),
                      [this](const std::string& url, int64_t drill_auto, const std::string& skey) {
                        sent_.emplace_back(url, drill_auto, skey);
                        return Status();
                      }};
};

TEST_F(GConfigTest, ANewRecordWritesTheDrillRuleAndReloadsTheNodeGroup) {
  struct Case {
    int64_t model;
    const char* tag;
  };
  // The record is taken only when its seq differs from the stored one, so each case needs a new
  // number.
  int64_t seq = 0;
  // Model 1 puts the rule into "response"; 0 and 2 both give "request".
  for (const Case& c : {Case{1, "response"}, Case{0, "request"}, Case{2, "request"}}) {
    SCOPED_TRACE(c.tag);
    ++seq;
    size_t printed = log_.Out().size();
    // The doubled braces around uid come out of fmt as {uid}, which must reach the record and the
    // sender unchanged.
    Run(62, fmt::format(R"({{"op_uid":1,"seq":{},"drillUrl":"https://up/{{uid}}","drillCount":30,)"
                        R"("drillAuto":60,"drillModel":{},"skey":"{}"}})",
                        seq, c.model, kSkey));
    EXPECT_EQ(test::ReadText(DrillPath()), DrillFile(c.tag, 30));
    EXPECT_EQ(Mode(DrillPath()), 0600u);
    EXPECT_EQ(Mode(StorePath()), 0600u);
    // Comparing the encoded forms covers the record's encoded fields at once, the key included.
    EXPECT_EQ(json::Encode(store_.Read()), json::Encode(Record(seq, "https://up/{uid}", c.model)));
    // One reload per case makes the total equal to seq.
    EXPECT_EQ(NodeGroupReloads(), static_cast<size_t>(seq));
    EXPECT_EQ(sent_.back(), (SenderCall{"https://up/{uid}", 60, kSkey}));
    EXPECT_NE(log_.Out().find("get msg param {", printed), std::string::npos);
  }
  // Taken from the step between the first two cases, where the stored record has seq 1 and model 1
  // and the new one seq 2 and model 0.
  EXPECT_NE(
      log_.Out().find("reload log drill config...\n"
                      "the local cfg seq[1] url[https://up/{uid}] count[30] auto[60],model=[1].\n"
                      "the remote cfg seq[2]  url[https://up/{uid}] count[30] auto[60],"
                      "model=[0].\n"),
      std::string::npos)
      << log_.Out();
  // The parameters and both records are logged, but the key may appear in neither stream.
  EXPECT_EQ(log_.Out().find(kSkey), std::string::npos);
  EXPECT_EQ(log_.Err().find(kSkey), std::string::npos);
}

TEST_F(GConfigTest, TheSameSeqRewritesNothingAndRefreshesTheSender) {
  // Save alone writes the record; it sends nothing, as the single sender call at the end shows.
  ASSERT_TRUE(store_.Save(Record(5, "https://stored/")).ok());
  std::string stored = test::ReadText(StorePath());
  ASSERT_TRUE(store_.LoadGconfig(Record(5, "https://other/", 0)).ok());
  EXPECT_FALSE(test::FileExists(DrillPath()));
  EXPECT_EQ(test::ReadText(StorePath()), stored);
  EXPECT_EQ(NodeGroupReloads(), 0u);
  EXPECT_EQ(sent_, (std::vector<SenderCall>{{"https://stored/", 60, kSkey}}));
}

TEST_F(GConfigTest, ACenterNodeTakesNoRecord) {
  ASSERT_TRUE(UpdateSetting(tree_.node(), "router_flag", "1").ok());
  // A center node ignores the record yet reports success, so this is not treated as an error.
  ASSERT_TRUE(store_.LoadGconfig(Record(5, "https://up/")).ok());
  EXPECT_FALSE(test::FileExists(DrillPath()));
  EXPECT_FALSE(test::FileExists(StorePath()));
  EXPECT_TRUE(sent_.empty());
}

// The record is taken only once the rule is in place, so the master's next
// copy of the same record tries again.
TEST_F(GConfigTest, AFailedRuleWriteIsRetriedWithTheSameSeq) {
  // The rule is written before the record is saved and the sender called. When it fails, seq stays
  // 0 and the later steps do not run.
  BlockWith(DrillPath());
  EXPECT_FALSE(store_.LoadGconfig(Record(5, "https://up/")).ok());
  EXPECT_EQ(store_.Read().seq, 0);
  EXPECT_FALSE(test::FileExists(StorePath()));
  EXPECT_TRUE(sent_.empty());

  // remove_all is needed because the blocking directory is not empty.
  std::filesystem::remove_all(DrillPath());
  // Had the failed attempt stored seq 5, this call would count as a repeat and write no rule.
  ASSERT_TRUE(store_.LoadGconfig(Record(5, "https://up/")).ok());
  EXPECT_EQ(test::ReadText(DrillPath()), DrillFile("response", 30));
  EXPECT_EQ(store_.Read().seq, 5);
}

// The record's file alone; no web server is involved.
TEST(GConfigStoreTest, LoadSaveAndRead) {
  test::CaptureLog log;
  test::InstallTree tree;
  const std::string path = tree.etc() + "/g_config.json";
  // Load, Save and Read do not use the sender, so none is given.
  GConfigStore store{tree.node(), nullptr};
  EXPECT_EQ(json::Encode(store.Read()), json::Encode(msg::GConfig{}));
  // A missing file is an error for Load, but the record keeps its defaults.
  EXPECT_FALSE(store.Load().ok());  // no file yet
  EXPECT_EQ(json::Encode(store.Read()), json::Encode(msg::GConfig{}));

  ASSERT_TRUE(store.Save(Record(9, "https://up/")).ok());
  EXPECT_EQ(Mode(path), 0600u);
  // A second store on the same tree starts without a record in memory, as after a restart, so what
  // it reads comes from the file.
  GConfigStore restarted{tree.node(), nullptr};
  ASSERT_TRUE(restarted.Load().ok());
  EXPECT_EQ(json::Encode(restarted.Read()), json::Encode(Record(9, "https://up/")));

  // A damaged file keeps the record, and its error does not quote the file.
  test::WriteText(path, std::string(R"({"seq":10,"skey":")") + kSkey);
  Status broken = restarted.Load();
  EXPECT_FALSE(broken.ok());
  EXPECT_EQ(broken.message().find(kSkey), std::string::npos) << broken.message();
  EXPECT_EQ(restarted.Read().seq, 9);
}

}  // namespace
}  // namespace qv
