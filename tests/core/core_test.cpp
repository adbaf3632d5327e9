#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "core/clock.h"
#include "core/config.h"
#include "core/firewall.h"
#include "core/intval.h"
#include "core/node.h"
#include "test_support.h"

namespace qv {
namespace {

using test::CaptureLog;
using test::InstallTree;

// The strict reader wants the whole text to be a number and otherwise gives 0 with a log line.
// Line feeds around the number are accepted, a leading space is not, and a value past the 64-bit
// range is an error instead of being clamped.
TEST(IntvalTest, StrictReader) {
  struct Case {
    const char* text;
    int64_t want;
    bool complains;
  } cases[] = {
      {"12", 12, false},
      {"\n12\n\n", 12, false},
      {"-7", -7, false},
      {"+7", 7, false},
      {"12ab", 0, true},
      {"ab", 0, true},
      {"", 0, true},
      {" 12", 0, true},
      {"99999999999999999999", 0, true},
      {"9223372036854775807", INT64_MAX, false},
  };
  for (const Case& c : cases) {
    CaptureLog log;
    EXPECT_EQ(sfunc::Intval(c.text), c.want) << c.text;
    // Compared in both directions: a good number must not produce the complaint either.
    EXPECT_EQ(log.Out().starts_with("intval err "), c.complains) << c.text << ": " << log.Out();
  }
}

// These readers stop at the first character that doesn't fit and keep what came before. They
// differ on signs: utils::Intval finds no digit at the start of "-5" and gives 0, while LeadingInt
// accepts the minus.
TEST(IntvalTest, LeadingDigitsReaders) {
  EXPECT_EQ(utils::Intval("443abc"), 443);
  EXPECT_EQ(utils::Intval("-5"), 0);
  EXPECT_EQ(utils::Intval("x1"), 0);
  EXPECT_EQ(LeadingInt("-12x"), -12);
  EXPECT_EQ(LeadingInt("7\n"), 7);
  EXPECT_EQ(LeadingInt(""), 0);
}

TEST(ClockTest, SetsTheClockOnlyWhenBehindOrFarAhead) {
  using std::chrono::seconds;
  struct Case {
    int node_minus_master;
    bool sets;
  } cases[] = {{-1, true}, {0, false}, {299, false}, {300, true}, {3600, true}};
  for (const Case& c : cases) {
    InstallTree tree;
    Result<ZonedTime> master = ParseRfc3339("2026-12-15T10:00:00Z");
    ASSERT_TRUE(master.ok());
    CaptureLog log;
    ASSERT_TRUE(ChangeSlaveTime(tree.node().config.date_path, *master,
                                master->instant + seconds(c.node_minus_master))
                    .ok());
    EXPECT_EQ(!tree.StubCalls().empty(), c.sets) << c.node_minus_master;
    EXPECT_NE(log.Out().find("slave time is ["), std::string::npos);
  }
}

TEST(ClockTest, RunsDateWithTheLocalTextAndReportsItsFailure) {
  InstallTree tree;
  // The expected texts are in local time, so the zone is fixed; tzset makes the C library take up
  // the new value.
  setenv("TZ", "UTC", 1);
  tzset();
  // The stub exits with status 1, which must come back as an error and appear in the log.
  std::string date_path = tree.WriteStub("date", 1);
  Result<ZonedTime> master = ParseRfc3339("2026-12-15T18:30:05+08:00");
  ASSERT_TRUE(master.ok());
  CaptureLog log;
  Status status = ChangeSlaveTime(date_path, *master, master->instant - std::chrono::seconds(10));
  EXPECT_FALSE(status.ok());
  // 18:30:05 at +08:00 is 10:30:05 UTC. The command carries the master's time converted to the
  // local zone, not the node's own 10:29:55.
  EXPECT_EQ(tree.StubCalls(), std::vector<std::string>{"date -s 2026-12-15 10:30:05"});
  EXPECT_NE(log.Out().find("master time  2026-12-15 18:30:05 +0800 local time is  "
                           "2026-12-15 10:30:05 +0000 UTC\n"),
            std::string::npos)
      << log.Out();
  EXPECT_NE(log.Out().find("run exec err[exit status 1]\n"), std::string::npos);
}

// Fractions of a second and negative offsets are accepted; a space in place of the "T" and an
// empty text are not.
TEST(ClockTest, ParsesRfc3339) {
  EXPECT_TRUE(ParseRfc3339("2026-01-02T03:04:05.123456789-07:00").ok());
  EXPECT_FALSE(ParseRfc3339("2026-01-02 03:04:05").ok());
  EXPECT_FALSE(ParseRfc3339("").ok());
}

TEST(ClockTest, ReadsEachPartOfAnRfc3339Time) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* text;
    int64_t unix_nanos;  // -1: rejected
    int offset_seconds;
  } cases[] = {
      {"2026-12-15T10:00:00Z", 1797328800000000000, 0},
      {"2026-12-15t10:00:00z", 1797328800000000000, 0},
      {"2026-12-15T18:30:05+08:00", 1797330605000000000, 28800},
      {"2026-12-15T03:00:05-07:30", 1797330605000000000, -27000},
      {"2026-12-15T10:00:00.5Z", 1797328800500000000, 0},
      {"2026-12-15T10:00:00.000000001Z", 1797328800000000001, 0},
      {"2026-12-15T10:00:00.1234567891234Z", 1797328800123456789, 0},
      {"2026-12-15T10:00:00.Z", -1, 0},
      {"2026-12-15T10:00:00", -1, 0},
      {"2026-12-15T10:00:00ZZ", -1, 0},
      {"2026-12-15T10:00:00+0800", -1, 0},
      {"2026-12-15T10:00:00+08:0", -1, 0},
      {"2026-12-15T10:00:00 +08:00", -1, 0},
      {"2026-12-15T1a:00:00Z", -1, 0},
      {"2026/12/15T10:00:00Z", -1, 0},
      {"26-12-15T10:00:00Z", -1, 0},
  };
  for (const Case& c : cases) {
    Result<ZonedTime> time = ParseRfc3339(c.text);
    ASSERT_EQ(time.ok(), c.unix_nanos >= 0) << c.text;
    if (!time.ok()) {
      EXPECT_EQ(time.status().message(),
                std::string("cannot parse \"") + c.text + "\" as RFC 3339 time");
      continue;
    }
    EXPECT_EQ(std::chrono::duration_cast<nanoseconds>(time->instant.time_since_epoch()).count(),
              c.unix_nanos)
        << c.text;
    EXPECT_EQ(time->utc_offset_seconds, c.offset_seconds) << c.text;
  }
  EXPECT_FALSE(ParseRfc3339(std::string_view("2026-12-15T10:00:00Z\0", 21)).ok());
}

// Old rules are deleted before new ones are inserted, so a repeated start doesn't pile up copies.
// The sets and the chain are created before the rules that refer to them. Since -I puts a rule at
// the top, the whitelist rule, inserted last, is matched before the blacklist rule.
TEST(FirewallTest, RunsTheThirteenCommandsInOrder) {
  InstallTree tree;
  CaptureLog log;
  InitIptables(tree.node().config);
  std::vector<std::string> want = {
      "iptables -D INPUT -m set --match-set blacklist src -j DROP",
      "iptables -D INPUT -m set --match-set whitelist src -j ACCEPT",
      "ipset create blacklist hash:ip timeout 3600",
      "ipset create whitelist hash:ip timeout 3600",
      "ipset add whitelist 127.0.0.1 timeout 3600",
      "iptables -I INPUT -m set --match-set blacklist src -j DROP",
      "iptables -I INPUT -m set --match-set whitelist src -j ACCEPT",
      "iptables -N torvel",
      "iptables -D INPUT ! -s 127.0.0.1 -j torvel",
      "iptables -D INPUT -j torvel",
      "iptables -D INPUT ! -s 127.0.0.1 -j torvel",
      "iptables -D INPUT -j torvel",
      "iptables -A INPUT ! -s 127.0.0.1 -j torvel",
  };
  EXPECT_EQ(tree.StubCalls(), want);
  EXPECT_EQ(log.Out(), "");
}

TEST(FirewallTest, MissingProgramsGiveOneLineEachAndGoOn) {
  InstallTree tree;
  Config& config = tree.node().config;
  // Both programs are missing, so each of the thirteen commands fails to start; thirteen log lines
  // show that no failure ends the sequence.
  config.iptables_path = tree.root() + "/missing/iptables";
  config.ipset_path = tree.root() + "/missing/ipset";
  CaptureLog log;
  InitIptables(config);
  std::string out = log.Out();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 13);
  EXPECT_TRUE(out.starts_with("run init cmd[" + config.iptables_path +
                              " -D INPUT -m set --match-set blacklist src -j DROP] error["))
      << out;
}

TEST(ConfigTest, DefaultsOverridesAndErrors) {
  test::ScopedTempDir dir;
  // A missing file is not an error: it yields the defaults.
  Result<Config> missing = ReadConfigFile(dir.path() + "/none.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->iptables_path, "/sbin/iptables");
  EXPECT_EQ(missing->timings.keepalive_poll, 2);
  EXPECT_FALSE(missing->default_admin_password);

  std::string path = dir.path() + "/qvslave.json";
  test::WriteText(path, R"({"master_host":"m:1","timings":{"cycle_retry":0.5},
                           "default_admin_password":"pw"})");
  Result<Config> config = ReadConfigFile(path);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->master_host, "m:1");
  EXPECT_EQ(config->timings.cycle_retry, 0.5);
  // The file sets just one of the timings; the others keep their defaults.
  EXPECT_EQ(config->timings.cycle_pause, 5);
  EXPECT_EQ(config->DefaultAdminPassword(), "pw");

  // The syntax error is on the second line, and the message must give both the file and that line.
  test::WriteText(path, "{\"master_host\": \n oops}");
  Result<Config> bad = ReadConfigFile(path);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.status().message().find(path), std::string::npos);
  EXPECT_NE(bad.status().message().find("line 2"), std::string::npos) << bad.status().message();
}

// Each row has at most one bad value. Port 65535 passes and 65536 fails; port 0 is refused for
// web_http_port but accepted in loopback_listen.
TEST(ConfigTest, ValidationNamesTheFirstBadKey) {
  struct Case {
    const char* json;
    const char* error;  // "" when the values are valid
  } cases[] = {
      {"{}", ""},
      {R"({"master_websocket":2,"loopback_listen":"127.0.0.1:0","web_https_port":65535})", ""},
      {R"({"master_websocket":3})", "master_websocket: 3 is not 0, 1 or 2"},
      {R"({"web_http_port":0})", "web_http_port: 0 is not a port"},
      {R"({"log_upload_port":65536})", "log_upload_port: 65536 is not a port"},
      {R"({"loopback_listen":"127.0.0.1"})", "loopback_listen: \"127.0.0.1\" is not host:port"},
      {R"({"site_reload_address":"127.0.0.1:99999"})",
       "site_reload_address: \"127.0.0.1:99999\" is not host:port"},
      {R"({"loopback_listen":"127.0.0.1:x1"})",
       "loopback_listen: \"127.0.0.1:x1\" is not host:port"},
      {R"({"loopback_connections":0})", "loopback_connections: below 1"},
      {R"({"timings":{"admin_exchange":-1}})", "timings.admin_exchange: negative"},
  };
  for (const Case& c : cases) {
    Config config;
    // Decoding must succeed even for bad values, since ranges are checked by ValidateConfig. The
    // row "{}" validates the defaults themselves.
    ASSERT_TRUE(json::Decode(c.json, config).ok()) << c.json;
    EXPECT_EQ(ValidateConfig(config).message(), c.error) << c.json;
  }
}

// What the file reader refuses beyond ValidateConfig's values: keys spelt
// otherwise than documented, and the forms of master_host per mode.
TEST(ConfigTest, FileReaderRefusesWhatTheAgentCannotUse) {
  struct Case {
    const char* json;
    const char* error;  // the start of the error; "" when the file is taken
  } cases[] = {
      {R"({"master_host":"10.0.0.1:3320","timings":{"cycle_retry":0.2}})", ""},
      {R"({"master_host":"[::1]:3320"})", ""},
      {R"({"master_host":"a:80,b:3320","master_websocket":2})", ""},
      {R"({"master_host":"","master_websocket":2})", ""},
      {R"({"master_hosts":"10.0.0.1:3320"})",
       "master_hosts: unknown key, did you mean master_host? (in "},
      {R"({"Master_Host":"10.0.0.1:3320"})",
       "Master_Host: unknown key, did you mean master_host? (in "},
      {R"({"timings":{"cycle_retyr":1}})",
       "timings.cycle_retyr: unknown key, did you mean timings.cycle_retry? (in "},
      {R"({"master_host":"10.0.0.1"})", "master_host: \"10.0.0.1\" is not host:port (in "},
      {R"({"master_host":"10.0.0.1:0"})", "master_host: \"10.0.0.1:0\" is not host:port (in "},
      {R"({"master_host":"a:80,b:3320"})",
       "master_host: \"a:80,b:3320\" is not host:port (two entries only with master_websocket 2)"},
      {R"({"master_host":"a:80","master_websocket":2})",
       "master_host: \"a:80\" is not host:port,host:port, the form master_websocket 2 takes"},
      {R"({"master_host":"a:80,b","master_websocket":2})", "master_host: \"a:80,b\" is not "},
      {R"({"timings":{"autoupdate_period":1e9}})",
       "timings.autoupdate_period: 1000000000 is above a year (31622400 s) (in "},
  };
  test::ScopedTempDir dir;
  const std::string path = dir.path() + "/qvslave.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    test::WriteText(path, c.json);
    Result<Config> config = ReadConfigFile(path);
    if (*c.error == '\0') {
      EXPECT_TRUE(config.ok()) << config.status().message();
      continue;
    }
    ASSERT_FALSE(config.ok());
    EXPECT_TRUE(config.status().message().starts_with(c.error)) << config.status().message();
    EXPECT_TRUE(config.status().message().ends_with("(in " + path + ")"))
        << config.status().message();
  }
}

TEST(ConfigTest, SuspectValuesNameTheirKeys) {
  Config config;
  config.master_host = "10.0.0.1:3320";
  config.log_service_domain = "log.cdn.net";
  config.update_base = "https://update.cdn.net";
  EXPECT_TRUE(SuspectValues(config, "").empty());

  config.master_host = "";
  config.loopback_listen = "0.0.0.0:3319";
  config.geo_download_base = "https://GEO.Example:8443/lists";
  EXPECT_EQ(
      SuspectValues(config, "10.0.0.2:3320"),
      (std::vector<std::string>{
          R"(master_host: empty, last_addr.conf is used, holding "10.0.0.2:3320")",
          R"(loopback_listen: "0.0.0.0:3319" is not a loopback address, other hosts can reach it)",
          R"(geo_download_base: "https://GEO.Example:8443/lists" is the example configuration's placeholder)",
      }));
  config.loopback_listen = "[::1]:3319";
  EXPECT_EQ(SuspectValues(config, "").front(),
            "master_host: empty, and last_addr.conf holds no address to use");
  EXPECT_EQ(SuspectValues(config, "").size(), 2u);
}

// The root is the program's directory plus "/..", left uncollapsed. Root() has no trailing slash,
// whereas Etc() and Ssl() do.
TEST(PathsTest, FromInvokedPath) {
  Paths paths = Paths::FromProgram("/opt/node/bin/qvslave");
  EXPECT_EQ(paths.Root(), "/opt/node/bin/..");
  EXPECT_EQ(paths.Etc(), "/opt/node/bin/../etc/");
  EXPECT_EQ(paths.Ssl(), "/opt/node/bin/../cdn_home/");
  EXPECT_EQ(paths.Db(), "/opt/node/bin/../etc/vhs.db");
  // A relative program is made absolute and normal: one base for every path.
  Paths relative = Paths::FromProgram("./bin/../bin/qvslave");
  // The absolute part depends on the working directory, so just its start and end are checked.
  EXPECT_TRUE(relative.Root().starts_with("/"));
  EXPECT_TRUE(relative.Root().ends_with("/bin/.."));
  EXPECT_EQ(relative.Root().find("/./"), std::string::npos);
}

}  // namespace
}  // namespace qv
