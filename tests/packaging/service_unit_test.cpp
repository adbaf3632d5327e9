// The systemd unit that supervises the agent, and the example configuration
// that the installation ships.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent_process.h"
#include "child_process.h"
#include "core/config.h"
#include "test_support.h"
#include "util/json.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr char kSystemdAnalyze[] = "/usr/bin/systemd-analyze";

std::string UnitTemplate() {
  return test::ReadText(test::SourceDir() + "/packaging/qvslave.service.in");
}

// "Section.Key" -> the words of every assignment, in order.
std::map<std::string, std::vector<std::string>> ParseUnit(const std::string& text) {
  std::map<std::string, std::vector<std::string>> settings;
  std::istringstream lines(text);
  std::string section;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    size_t eq = line.find('=');
    std::istringstream words(line.substr(eq + 1));
    std::vector<std::string>& values = settings[section + "." + line.substr(0, eq)];
    for (std::string word; words >> word;) values.push_back(word);
  }
  return settings;
}

bool Has(const std::vector<std::string>& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Every exit, status 99 (a wanted restart) included, leads to a new start,
// however often; and the sandbox leaves the agent what it needs.
TEST(ServiceUnitTest, RestartsOnEveryExitAndKeepsWhatTheAgentNeeds) {
  struct Rule {
    const char* setting;
    const char* word;
    bool present;
  };
  const Rule rules[] = {
      {"Service.Restart", "always", true},
      {"Service.SuccessExitStatus", "99", true},  // a requested restart is no failure
      {"Service.RestartPreventExitStatus", "99", false},
      {"Unit.StartLimitIntervalSec", "0", true},  // never gives up restarting
      {"Service.ExecStart", "@QV_HOME@/bin/qvslave", true},
      {"Service.Type", "notify", true},      // ready once the engine starts
      {"Service.WatchdogSec", "120", true},  // fed by the engine's loops
      {"Service.ProtectSystem", "strict", true},
      {"Service.ReadWritePaths", "@QV_HOME@", true},            // database and generated files
      {"Service.ProtectClock", "yes", false},                   // date -s
      {"Service.PrivateNetwork", "yes", false},                 // the master and the firewall
      {"Service.RestrictAddressFamilies", "AF_NETLINK", true},  // iptables, ipset
      {"Service.RestrictAddressFamilies", "AF_UNIX", true},     // the web server's admin socket
      {"Service.RestrictAddressFamilies", "AF_INET", true},
      {"Service.NoNewPrivileges", "yes", true},
      {"Service.PrivateTmp", "yes", true},
  };
  auto unit = ParseUnit(UnitTemplate());
  for (const Rule& rule : rules) {
    EXPECT_EQ(Has(unit[rule.setting], rule.word), rule.present)
        << rule.setting << " " << (rule.present ? "lacks " : "holds ") << rule.word;
  }
  EXPECT_EQ(unit["Service.Restart"].size(), 1u);
}

// Status 3, a second copy refused beside a running agent, stays a failure
// that the unit restarts after: it must not make the unit give up for good.
TEST(ServiceUnitTest, ASecondCopysStatusKeepsTheUnitRestarting) {
  auto unit = ParseUnit(UnitTemplate());
  EXPECT_FALSE(Has(unit["Service.RestartPreventExitStatus"], "3"));
  EXPECT_FALSE(Has(unit["Service.SuccessExitStatus"], "3"));
  EXPECT_TRUE(Has(unit["Service.Restart"], "always"));
}

TEST(ServiceUnitTest, SystemdAcceptsTheUnit) {
  if (!fs::exists(kSystemdAnalyze)) GTEST_SKIP() << kSystemdAnalyze << " is not installed";
  test::ScopedTempDir home;
  fs::create_directories(home.path() + "/bin");
  fs::create_symlink(test::AgentPath(), home.path() + "/bin/qvslave");
  std::string unit = UnitTemplate();
  for (size_t at; (at = unit.find("@QV_HOME@")) != std::string::npos;) {
    unit.replace(at, 9, home.path());
  }
  std::string path = home.path() + "/qvslave.service";
  test::WriteText(path, unit);

  // Verification only reads files; it warns about every unknown or invalid
  // setting without failing, so its output must be empty too.
  test::ChildResult verify = test::RunChild(kSystemdAnalyze, {"verify", "--man=no", path}, "/", 60);
  EXPECT_EQ(verify.exit_status, 0) << verify.err;
  EXPECT_EQ(verify.out + verify.err, "");
}

// The shipped etc/qvslave.json names every key of the configuration with the
// value the agent uses when the key is absent, but the tests' "timings".
TEST(ExampleConfigTest, HoldsEveryKeyWithItsDefault) {
  std::string path = test::SourceDir() + "/etc/qvslave.json";
  Result<Config> read = ReadConfigFile(path);
  ASSERT_TRUE(read.ok()) << read.status().message();
  EXPECT_EQ(json::Encode(*read), json::Encode(Config{}));
  nlohmann::json every_key = nlohmann::json::parse(json::Encode(Config{}));
  every_key.erase("timings");
  EXPECT_EQ(nlohmann::json::parse(test::ReadText(path)), every_key);
}

}  // namespace
}  // namespace qv
