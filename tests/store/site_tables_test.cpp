/*
 * Checks the functions that write and read the vhost, domain, port and vhost_port tables against a
 * real database file. Writes are checked through raw SQL, the captured log, the log files below
 * var/ or the matching read function. GoogleTest builds a new fixture for each test, so tests
 * share no rows, while the rows of a case table run in turn on one database and may build on
 * earlier ones. DomainTest adds four rows before its tests; the VhostPortSettingsTest tests parse
 * text and need no database.
 */
#include "store/site_tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "store_fixture.h"

namespace qv {
namespace {

using test::CaptureLog;
using test::FileExists;
using test::ReadText;
using test::WriteText;
using ::testing::StartsWith;

class SiteTablesTest : public test::StoreTest {
 protected:
  // AddVhost logs the creation of the log file, and the capture keeps that out of the way.
  // ASSERT_TRUE leaves just this helper, so after a failed insert the calling test still runs on.
  void AddSite(const std::string& name, int64_t pgid_four = 0, int64_t access_log = 1) {
    CaptureLog quiet;
    ASSERT_TRUE(vhosts::AddVhost(*db_, tree_.node(), name, 1, 0, 0, pgid_four, access_log).ok());
  }
  // The tests compare this path as text with messages and with the log_file column, so it must be
  // spelled as GetLogFile spells it, not just lead to the same file.
  std::string LogPath(const std::string& relative) { return LogRoot() + "/" + relative; }
};

// The log path uses the lower-case name and its first letter as directory: Example.COM gives
// e/example.com.access.log, while the name column and the access file keep the capitals. The file
// is created even with access_log 0; the switch decides what log_file holds, the path for 1 and 2,
// /nolog for 0.
TEST_F(SiteTablesTest, AddVhostStoresTheSiteAndCreatesItsLogFile) {
  struct Case {
    const char* name;
    int64_t access_log;
    const char* schedule;  // the setting "log_rotate_time"
    const char* log;       // below var/
    bool log_on;
    const char* want_schedule;
  } cases[] = {
      {"Example.COM", 1, "", "e/example.com.access.log", true, "0 */1 * * *"},
      {"off.com", 0, "", "o/off.com.access.log", false, "0 */1 * * *"},
      {"two.com", 2, "5 */2 * * *", "t/two.com.access.log", true, "5 */2 * * *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each row, because a new site takes its schedule from this setting; the empty
    // text gives the hourly default.
    ASSERT_TRUE(ChangeSetting(*db_, tree_.node().settings, "log_rotate_time", c.schedule).ok());
    const std::string file = LogPath(c.log);
    CaptureLog log;
    ASSERT_TRUE(vhosts::AddVhost(*db_, tree_.node(), c.name, 1, 100, 10, 0, c.access_log).ok());
    EXPECT_EQ(log.Out(),
              "vhost[" + std::string(c.name) + "] create  LOG FILE[" + file + "]  SUCCESS\n");
    EXPECT_TRUE(FileExists(file));
    EXPECT_EQ(ReadText(file), "");
    EXPECT_EQ(Text("select log_file from vhost where name=?", {c.name}),
              c.log_on ? file : "/nolog");
    EXPECT_EQ(Text("select log_rotate_time from vhost where name=?", {c.name}), c.want_schedule);
  }
  // Joining NULL with || gives NULL in SQL, so this comparison also proves that none of these
  // columns is NULL. The text ends in a bar because node_router is empty for a new site.
  EXPECT_EQ(Text("select name||'|'||uid||'|'||gid||'|'||doc_root||'|'||access||'|'||fflow||'|'||"
                 "status||'|'||speed_limit||'|'||max_connect||'|'||pgid_four||'|'||node_router "
                 "from vhost where name='Example.COM'"),
            "Example.COM|9999|1100|cdn_home|Example.COM.access.xml|1|1|100|10|0|");
  EXPECT_FALSE(vhosts::AddVhost(*db_, tree_.node(), "off.com", 1, 0, 0, 0, 1).ok());
}

// The log file does not decide the result: AddVhost succeeds and stores the row both when the file
// is there already and when it cannot be created. In the second case x is a plain file, so opening
// anything below it fails with ENOTDIR, the error quoted in the message.
TEST_F(SiteTablesTest, AddVhostLeavesAnExistingLogAloneAndSurvivesAFailedCreate) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string log_text;
    std::string out;
  } cases[] = {
      {"keep.com",
       [&] {
         ::mkdir(LogPath("k").c_str(), 0755);
         WriteText(LogPath("k/keep.com.access.log"), "old line\n");
       },
       "old line\n", "the log file[" + LogPath("k/keep.com.access.log") + "] has exist\n"},
      {"x.com", [&] { WriteText(LogPath("x"), "a file, not a directory"); }, "",
       "vhost[x.com] create  LOG FILE[" + LogPath("x/x.com.access.log") +
           "] falied[Not a directory]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    CaptureLog log;
    ASSERT_TRUE(vhosts::AddVhost(*db_, tree_.node(), c.name, 1, 0, 0, 0, 1).ok());
    EXPECT_EQ(log.Out(), c.out);
    // The path can be built from the first character as it stands because these names are in lower
    // case. For x.com there is no such file, and ReadText gives the empty text.
    EXPECT_EQ(ReadText(LogPath(std::string(1, c.name[0]) + "/" + c.name + ".access.log")),
              c.log_text);
    EXPECT_EQ(Text("select count(*) from vhost where name=?", {c.name}), "1");
  }
}

// A name that cannot form a path must be refused before anything happens, so the test also wants
// an empty log and an empty table.
TEST_F(SiteTablesTest, NamesThatCannotNameALogFileAreRefused) {
  // The last name needs the explicit length 3: built from the bare literal, the string would end
  // at the NUL and be a plain "a".
  for (const std::string& name : {std::string(), std::string("a/b"),
                                  std::string("../../etc/passwd"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(GetLogFile(tree_.node().paths, name).ok());
    CaptureLog log;
    EXPECT_FALSE(vhosts::AddVhost(*db_, tree_.node(), name, 1, 0, 0, 0, 1).ok());
    EXPECT_FALSE(vhosts::UpdateAccessLog(*db_, tree_.node().paths, name, 1).ok());
    EXPECT_EQ(log.Out(), "");
  }
  EXPECT_EQ(Text("select count(*) from vhost"), "0");
  Result<LogFile> log = GetLogFile(tree_.node().paths, "A");
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->dir, tree_.bin() + "/../var/a");
  EXPECT_EQ(log->file, tree_.bin() + "/../var/a/a.access.log");
}

// For these updates 2 means off, whereas AddVhost stores the path for 2. The site starts with
// logging off and the first four rows flip log_file each time, so an update that left the column
// alone would show.
TEST_F(SiteTablesTest, LogSwitchOfUpdatesIsOnOnlyForOne) {
  AddSite("Sw.com", 0, 0);
  const std::string file = LogPath("s/sw.com.access.log");
  struct Case {
    std::function<Status()> update;
    std::string log_file;
  } cases[] = {
      {[&] { return vhosts::UpdateAccessLog(*db_, tree_.node().paths, "Sw.com", 1); }, file},
      {[&] { return vhosts::UpdateAccessLog(*db_, tree_.node().paths, "Sw.com", 2); }, "/nolog"},
      {[&] { return vhosts::UpdateSpeedAndConnect(*db_, tree_.node().paths, "Sw.com", 7, 8, 1); },
       file},
      {[&] { return vhosts::UpdateAccessLog(*db_, tree_.node().paths, "Sw.com", 0); }, "/nolog"},
      {[&] { return vhosts::UpdateSpeedAndConnect(*db_, tree_.node().paths, "Sw.com", 9, 10, 2); },
       "/nolog"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    CaptureLog log;
    ASSERT_TRUE(cases[i].update().ok());
    EXPECT_EQ(log.Out(), "access log[" + cases[i].log_file + "]\n");
    EXPECT_EQ(Text("select log_file from vhost where name='Sw.com'"), cases[i].log_file);
  }
  // These are the numbers of the last row, which replaced 7 and 8: the limits are written with the
  // log switched off as well.
  EXPECT_EQ(Text("select speed_limit||','||max_connect from vhost"), "9,10");
}

// The row order matters. The last row updates a missing site, which still succeeds, and its wanted
// 4 is the status that the first row gave to a.com.
TEST_F(SiteTablesTest, UpdatesChangeTheirColumnsOfTheNamedSiteOnly) {
  AddSite("a.com");
  AddSite("b.com");
  struct Case {
    std::function<Status()> update;
    const char* columns;
    const char* want;
  } cases[] = {
      {[&] { return vhosts::UpdateStatus(*db_, "a.com", 4); }, "status", "4"},
      {[&] { return vhosts::UpdatePgidfour(*db_, "a.com", 6); }, "pgid_four", "6"},
      {[&] { return vhosts::UpdateNodeRouter(*db_, "a.com", "2_1"); }, "node_router", "2_1"},
      {[&] { return vhosts::UpdateLogRotateTime(*db_, "a.com", "0 0 * * *"); }, "log_rotate_time",
       "0 0 * * *"},
      {[&] { return vhosts::UpdateWorkAndQueue(*db_, "a.com", 3, 5); },
       "max_worker||','||max_queue", "3,5"},
      {[&] {
         return vhosts::UpdateHttpsConfig(*db_, "a.com", "a.crt", "a.key", "HIGH", "TLSv1.3", 1, 0);
       },
       "certificate||','||certificate_key||','||cipher||','||protocols||','||http2||','||"
       "early_data",
       "a.crt,a.key,HIGH,TLSv1.3,1,0"},
      {[&] { return vhosts::UpdateStatus(*db_, "missing.com", 4); }, "status", "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    // The columns text is an SQL expression, so one row can compare several columns at once.
    // Reading b.com before and after the update exposes a statement that lacks its condition on
    // the name.
    const std::string other =
        Text(std::string("select ") + c.columns + " from vhost where name='b.com'");
    ASSERT_TRUE(c.update().ok());
    EXPECT_EQ(Text(std::string("select ") + c.columns + " from vhost where name='a.com'"), c.want);
    EXPECT_EQ(Text(std::string("select ") + c.columns + " from vhost where name='b.com'"), other);
  }
}

// The two sites show both predicates as true and as false. Group 3 makes IsFourProtocol true and 0
// makes it false; the router 2_1 counts as custom, the empty text and NULL do not.
TEST_F(SiteTablesTest, ReadsSitesAndTheirPredicates) {
  AddSite("four.com", 3);
  AddSite("plain.com");
  ASSERT_TRUE(
      vhosts::UpdateHttpsConfig(*db_, "four.com", "f.crt", "f.key", "HIGH", "TLSv1.2", 1, 1).ok());
  ASSERT_TRUE(db_->Run("update vhost set node_router='2_1' where name='four.com'").ok());

  Result<Vhost> four = vhosts::GetVhost(*db_, "four.com");
  ASSERT_TRUE(four.ok()) << four.status().message();
  EXPECT_EQ(four->Name, "four.com");
  EXPECT_EQ(four->Doc_root, "cdn_home");
  EXPECT_EQ(four->Status, 1);
  EXPECT_EQ(four->Access, "four.com.access.xml");
  EXPECT_EQ(
      four->Certificate + "," + four->Certificate_key + "," + four->Cipher + "," + four->Protocols,
      "f.crt,f.key,HIGH,TLSv1.2");
  EXPECT_EQ(four->Pgid_four, 3);
  EXPECT_TRUE(four->IsFourProtocol());
  EXPECT_TRUE(four->IsCustomNodeRouter());

  Result<Vhost> plain = vhosts::GetVhost(*db_, "plain.com");
  ASSERT_TRUE(plain.ok()) << plain.status().message();
  EXPECT_EQ(plain->Certificate, "");  // NULL
  EXPECT_FALSE(plain->IsFourProtocol());
  EXPECT_FALSE(plain->IsCustomNodeRouter());
  ASSERT_TRUE(db_->Run("update vhost set node_router=NULL where name='plain.com'").ok());
  EXPECT_FALSE(vhosts::GetVhost(*db_, "plain.com")->IsCustomNodeRouter());

  EXPECT_TRUE(vhosts::GetVhost(*db_, "missing.com").status().Is(kNoRows));

  Result<std::vector<std::string>> names = vhosts::GetAll(*db_);
  ASSERT_TRUE(names.ok());
  // Sorted first, so that the test does not depend on the order in which GetAll returns the names.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"four.com", "plain.com"}));
  Result<std::vector<std::string>> in_group = vhosts::GetByPgidfour(*db_, 3);
  ASSERT_TRUE(in_group.ok());
  EXPECT_EQ(*in_group, std::vector<std::string>{"four.com"});
}

TEST_F(SiteTablesTest, PgidfourOfASiteIsMinusOneWhenMissingOrUnreadable) {
  AddSite("four.com", 3);
  AddSite("bad.com");
  // SQLite keeps text in a number column when it cannot convert it, so the update succeeds and
  // leaves a value that cannot be read as an integer.
  ASSERT_TRUE(db_->Run("update vhost set pgid_four='x' where name='bad.com'").ok());
  EXPECT_EQ(vhosts::GetPgidfourByVhost(*db_, "four.com"), 3);
  EXPECT_EQ(vhosts::GetPgidfourByVhost(*db_, "missing.com"), -1);
  EXPECT_EQ(vhosts::GetPgidfourByVhost(*db_, "bad.com"), -1);
}

// --- domain ---------------------------------------------------------------

class DomainTest : public SiteTablesTest {
 protected:
  // The base goes first because it installs the schema that the inserts need. GoogleTest skips the
  // test body if an assertion fails here.
  void SetUp() override {
    SiteTablesTest::SetUp();
    // Id 1 occurs in both sites, and a.com twice in s and once in t, so a statement that ignores
    // the site or the id touches an extra row and Table shows it. The tuples must deduce one
    // common type, or the list does not compile.
    for (auto [vhost, id, domain, value] :
         {std::tuple{"s", 1, "a.com", "o1"}, std::tuple{"s", 2, "a.com", "o2"},
          std::tuple{"s", 3, "b.com", "o3"}, std::tuple{"t", 1, "a.com", "o4"}}) {
      ASSERT_TRUE(domains::AddDomain(*db_, vhost, id, domain, value, "").ok());
    }
  }

  // "vhost id domain value public private" of every row.
  std::string Table() {
    std::string out;
    // A NULL would turn the whole joined line into NULL, so ifnull spells it out. An empty public
    // setting shows as two adjoining spaces.
    Result<Rows> rows = db_->Query(
        "select vhost||' '||id||' '||domain||' '||value||' '||ifnull(public_setting,'NULL')||' '||"
        "ifnull(private_setting,'NULL') from domain order by vhost,id");
    EXPECT_TRUE(rows.ok());
    while (rows->Next()) {
      std::string line;
      EXPECT_TRUE(rows->Scan(line).ok());
      out += line + "\n";
    }
    return out;
  }
};

TEST_F(DomainTest, AddDomainStoresNoPrivateSetting) {
  EXPECT_EQ(Table(),
            "s 1 a.com o1  NULL\n"
            "s 2 a.com o2  NULL\n"
            "s 3 b.com o3  NULL\n"
            "t 1 a.com o4  NULL\n");
}

TEST_F(DomainTest, UpdateDomainHasTwoForms) {
  struct Case {
    int64_t id;
    const char* domain;
    const char* value;
    const char* public_setting;
    const char* private_setting;
    const char* want;
  } cases[] = {
      // A public setting goes to every row of the host name, whatever the id.
      {3, "a.com", "ignored", R"({"hash":"ip_hash"})", "ignored",
       "s 1 a.com o1 {\"hash\":\"ip_hash\"} NULL\n"
       "s 2 a.com o2 {\"hash\":\"ip_hash\"} NULL\n"
       "s 3 b.com o3  NULL\n"
       "t 1 a.com o4  NULL\n"},
      // Otherwise the row of the id gets the name, the value and the private setting.
      {3, "c.com", "o9", "", R"({"weight":"2"})",
       "s 1 a.com o1 {\"hash\":\"ip_hash\"} NULL\n"
       "s 2 a.com o2 {\"hash\":\"ip_hash\"} NULL\n"
       "s 3 c.com o9  {\"weight\":\"2\"}\n"
       "t 1 a.com o4  NULL\n"},
  };
  // The calls build on one another: the hash that the first gave to the two a.com rows of s still
  // stands in the second wanted text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    ASSERT_TRUE(domains::UpdateDomain(*db_, "s", c.id, c.domain, c.value, c.public_setting,
                                      c.private_setting)
                    .ok());
    EXPECT_EQ(Table(), c.want);
  }
}

TEST_F(DomainTest, ReadsAndDeletes) {
  Result<std::vector<DomainValue>> all = domains::GetByVhost(*db_, "s");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  // Index 1 relies on the rows coming back in id order. An empty public setting and a NULL private
  // one stay distinct, as an empty string and nullopt.
  EXPECT_EQ((*all)[1].Value, "o2");
  EXPECT_EQ((*all)[1].Public, "");
  EXPECT_EQ((*all)[1].Private, std::nullopt);

  // The two a.com rows of s fold into one entry, and Value comes back empty although the rows hold
  // o1, o2 and o3.
  Result<std::vector<DomainValue>> unique = domains::GetByVhostUniqueDomain(*db_, "s");
  ASSERT_TRUE(unique.ok());
  std::vector<std::string> names;
  for (const DomainValue& value : *unique) names.push_back(value.Domain + "=" + value.Value);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.com=", "b.com="}));

  Result<DomainValue> one = domains::GetByVhostAndId(*db_, "t", 1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->Domain + " " + one->Value, "a.com o4");
  EXPECT_TRUE(domains::GetByVhostAndId(*db_, "t", 2).status().Is(kNoRows));

  // The deletes go from narrow to wide, so rows are left to prove what the first two spared.
  ASSERT_TRUE(domains::DelByVhostAndId(*db_, "s", 2).ok());
  ASSERT_TRUE(domains::DelByVhost(*db_, "t").ok());
  EXPECT_EQ(Table(), "s 1 a.com o1  NULL\ns 3 b.com o3  NULL\n");
  ASSERT_TRUE(domains::DelAll(*db_).ok());
  EXPECT_EQ(Table(), "");
}

// --- port and vhost_port --------------------------------------------------

TEST_F(SiteTablesTest, PortRowsAreKeyedByIdAndSite) {
  ASSERT_TRUE(ports::AddPort(*db_, {1, "s", "1.1.1.1", 80}).ok());
  ASSERT_TRUE(ports::AddPort(*db_, {1, "s", "2.2.2.2", 81}).ok());  // replaces
  ASSERT_TRUE(ports::AddPort(*db_, {2, "s", "3.3.3.3", 82}).ok());
  ASSERT_TRUE(ports::AddPort(*db_, {1, "t", "4.4.4.4", 83}).ok());
  auto list = [&](const std::string& vhost) {
    std::vector<std::string> out;
    Result<std::vector<PortParam>> ports = ports::GetListByVhost(*db_, vhost);
    EXPECT_TRUE(ports.ok());
    for (const PortParam& port : *ports) {
      out.push_back(std::to_string(port.Id) + " " + port.Ip + ":" + std::to_string(port.Port) +
                    port.Vhost);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(list("s"), (std::vector<std::string>{"1 2.2.2.2:81", "2 3.3.3.3:82"}));

  ASSERT_TRUE(ports::EditPort(*db_, {2, "s", "5.5.5.5", 90}).ok());
  // The empty address and port 0 differ from the stored row, which is deleted all the same: id and
  // site select it. The row of t with the same id stays.
  ASSERT_TRUE(ports::DelPort(*db_, {1, "s", "", 0}).ok());
  EXPECT_EQ(list("s"), std::vector<std::string>{"2 5.5.5.5:90"});
  EXPECT_EQ(list("t"), std::vector<std::string>{"1 4.4.4.4:83"});
  ASSERT_TRUE(ports::DelPortByVhost(*db_, {0, "s", "", 0}).ok());
  EXPECT_EQ(list("s"), std::vector<std::string>{});
  ASSERT_TRUE(ports::DelAllPort(*db_).ok());
  EXPECT_EQ(list("t"), std::vector<std::string>{});
}

TEST_F(SiteTablesTest, PortMappingsAreAddedListedUpdatedAndDeleted) {
  const VhostPort mapping{"s", 8080, 7, 2, "10.0.0.1:80", R"({"hash":"url_hash"})", ""};
  {
    CaptureLog log;
    ASSERT_TRUE(vhost_ports::AddVhostPort(*db_, mapping).ok());
    EXPECT_FALSE(vhost_ports::AddVhostPort(*db_, mapping).ok());  // same (vhost, id)
    // The statement is logged before it runs, so the refused second call prints it too, followed
    // by the error.
    const std::string statement =
        "add vhost port sql [insert into vhost_port('vhost','type','port','id','host', "
        "'public_setting','private_setting')values(?,?,?,?,?,?,?)]\n";
    EXPECT_THAT(log.Out(), StartsWith(statement + statement + "error:add vhost port err ["));
  }
  VhostPort changed = mapping;
  changed.Host = "10.0.0.2:81";
  changed.Port = 9090;
  changed.private_setting = R"({"weight":"3"})";
  // Site and id find the row, so even the port can change: 8080 becomes 9090 and the list below
  // still has one entry.
  ASSERT_TRUE(vhost_ports::UpdateVhostPort(*db_, changed).ok());

  CaptureLog log;
  Result<std::vector<VhostPort>> list = vhost_ports::ListVhostPort(*db_, "s");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(log.Out(), "list vhost [s] port [9090 ] id [7]\n");
  ASSERT_EQ(list->size(), 1u);
  const VhostPort& got = list->front();
  EXPECT_EQ(got.Vhost, "s");
  EXPECT_EQ(got.Type, 2);
  EXPECT_EQ(got.Host + " " + got.GetPublicSetting() + " " + got.GetPrivateSetting(),
            R"(10.0.0.2:81 {"hash":"url_hash"} {"weight":"3"})");

  ASSERT_TRUE(vhost_ports::DelVhostPort(*db_, "s", 7).ok());
  EXPECT_TRUE(vhost_ports::ListVhostPort(*db_, "s")->empty());
}

// Empty text gives the default record in silence, broken text gives it with a message. Member
// names match whatever their case, as "Hash" shows.
TEST(VhostPortSettingsTest, PublicSettingIsAlwaysARecord) {
  struct Case {
    const char* text;
    const char* hash;
    int64_t hsts;
    bool printed;
  } cases[] = {
      {"", "", 0, false},
      {R"({"Hash":"ip_hash","hsts":1})", "ip_hash", 1, false},
      {"{broken", "", 0, true},
      {R"({"hash":"ip_hash","hsts":"one"})", "ip_hash", 0, true},  // filled up to the bad member
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    VhostPort port;
    port.public_setting = c.text;
    CaptureLog log;
    VhostPortPubSetting setting = vhost_ports::ParsePublicSetting(port);
    EXPECT_EQ(setting.hash, c.hash);
    EXPECT_EQ(setting.hsts, c.hsts);
    EXPECT_EQ(setting.IsIpHash(), std::string(c.hash) == "ip_hash");
    EXPECT_FALSE(setting.IsUrlHash() || setting.IsRandHash());
    if (c.printed) {
      EXPECT_THAT(log.Out(), StartsWith("json:::json Unmarshal vhost port publicSetting [" +
                                        std::string(c.text) + "] err ["));
    } else {
      EXPECT_EQ(log.Out(), "");
    }
  }
}

// Unlike the public setting, a private one that cannot be read gives nullopt, so callers must test
// it before use. The text [1] is valid JSON but an array, not an object, and counts as broken.
TEST(VhostPortSettingsTest, PrivateSettingIsAbsentWhenEmptyOrBroken) {
  struct Case {
    const char* text;
    std::optional<std::string> weight;
    const char* out;
  } cases[] = {
      {"", std::nullopt, ""},
      {R"({"WEIGHT":"4"})", "4", ""},
      {"[1]", std::nullopt, "json:::json Unmarshal vhost port privateSetting [[1]] err ["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    VhostPort port;
    port.private_setting = c.text;
    CaptureLog log;
    std::optional<VhostPortPrivSetting> setting = vhost_ports::ParsePrivateSetting(port);
    std::optional<std::string> weight;
    if (setting) weight = setting->weight;
    EXPECT_EQ(weight, c.weight);
    EXPECT_THAT(log.Out(), StartsWith(c.out));
    // StartsWith accepts everything when the prefix is empty, so this line is what demands silence
    // for the rows with an empty out.
    EXPECT_EQ(log.Out().empty(), std::string(c.out).empty());
  }
}

}  // namespace
}  // namespace qv
