// The agent as it is installed: `cmake --install` and the Debian package lay
// out the web server's tree, and the installed agent runs from that tree,
// logs in to a master and passes its own health check.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "agent_process.h"
#include "child_process.h"
#include "master_sim.h"
#include "store/db.h"
#include "test_support.h"
#include "torvel_stub.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr milliseconds kWait{20000};
constexpr double kToolSeconds = 60;

test::ChildResult RunTool(const std::string& program, const std::vector<std::string>& args) {
  return test::RunChild(program, args, "/", kToolSeconds);
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// What the installation under `home` must hold, compared with the sources.
void ExpectInstalledFiles(const std::string& home) {
  struct Expected {
    const char* path;
    unsigned mode;
    const char* source;  // same bytes as this source file; nullptr: not compared
  };
  const Expected files[] = {
      {"bin/qvslave", 0755, nullptr},
      {"etc/install.sql", 0644, "etc/install.sql"},
      {"etc/update.sql", 0644, "etc/update.sql"},
      {"etc/qvslave.json", 0600, "etc/qvslave.json"},  // may hold the admin password
  };
  for (const Expected& file : files) {
    SCOPED_TRACE(file.path);
    std::string path = home + "/" + file.path;
    ASSERT_TRUE(test::FileExists(path));
    EXPECT_EQ(Mode(path), file.mode);
    if (file.source) {
      EXPECT_EQ(test::ReadText(path), test::ReadText(test::SourceDir() + "/" + file.source));
    }
  }
  for (const char* dir : {"ext", "var", "cdn_home"}) {  // the agent writes there
    EXPECT_TRUE(fs::is_directory(home + "/" + dir)) << dir;
    EXPECT_EQ(Mode(home + "/" + dir), 0755u) << dir;
  }
}

// Runs the installed agent of `home` against a master and the web server
// stand-in. The first start consumes the identity file, installs the schema
// from the tree's etc/ and logs in.
class InstalledAgent {
 public:
  explicit InstalledAgent(std::string home) : home_(std::move(home)) {}

  void WriteConfig(const std::string& master_host, const std::string& ca_file) const {
    nlohmann::json config = {
        {"master_host", master_host},
        {"master_ca_file", ca_file},
        {"default_admin_password", "pw"},
        {"iptables_path", host_.WriteStub("iptables")},
        {"ipset_path", host_.WriteStub("ipset")},
        {"date_path", host_.WriteStub("date")},
        {"loopback_listen", "127.0.0.1:0"},
        {"timings", {{"cycle_retry", 0.2}, {"cycle_pause", 0.2}, {"keepalive_poll", 0.2}}},
    };
    test::WriteText(home_ + "/etc/qvslave.json", config.dump());
  }

  void ExpectLogsIn() {
    test::MasterSimOptions options;
    options.linger_ms = 30000;
    test::MasterSim sim(options);
    ASSERT_TRUE(sim.started());
    test::TorvelStub stub({home_, true, false, "admin", "pw", "{}"});
    ASSERT_TRUE(stub.started());
    WriteConfig(sim.address(), sim.ca_path());
    test::WriteText(home_ + "/etc/uid", "12\n");

    test::AgentProcess agent(home_ + "/bin/qvslave", {}, home_ + "/bin");
    auto is_login = [](const nlohmann::json& line) { return line.value("event", "") == "login"; };
    std::optional<nlohmann::json> login = sim.WaitFor(is_login, kWait);
    ASSERT_TRUE(login) << agent.OutTail() << sim.Log();
    EXPECT_TRUE((*login)["sign_ok"]);
    EXPECT_EQ((*login)["login"]["Uid"], 12);
    EXPECT_FALSE(test::FileExists(home_ + "/etc/uid"));
    EXPECT_TRUE(test::FileExists(home_ + "/etc/install.lock"));
    EXPECT_EQ(host_.StubCalls().size(), 13u) << "firewall set-up through the configured programs";
  }

  // `qvslave check` of the installation that has logged in, with the agent
  // stopped, against a master and the web server stand-in.
  void ExpectCheckPasses() const {
    test::MasterSim sim;
    ASSERT_TRUE(sim.started());
    test::TorvelStub stub({home_, true, false, "admin", "pw", "{}"});
    ASSERT_TRUE(stub.started());
    WriteConfig(sim.address(), sim.ca_path());
    test::ChildResult check =
        test::RunChild(home_ + "/bin/qvslave", {"check"}, home_ + "/bin", kToolSeconds);
    EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("ok   directories\n"), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("FAIL"), std::string::npos) << check.out;
  }

 private:
  std::string home_;
  test::InstallTree host_;  // only its recording stubs of the host programs
};

TEST(InstallTest, CmakeInstallLaysOutTheTreeAndKeepsTheConfiguration) {
  test::ScopedTempDir prefix;
  const std::vector<std::string> install = {"--install", test::BinaryDir(), "--prefix",
                                            prefix.path()};
  test::ChildResult first = RunTool(QV_CMAKE_COMMAND, install);
  ASSERT_EQ(first.exit_status, 0) << first.out << first.err;
  ASSERT_NO_FATAL_FAILURE(ExpectInstalledFiles(prefix.path()));
  EXPECT_FALSE(test::FileExists(prefix.path() + "/lib")) << "the unit is the package's";

  // Installing again over a configured node keeps its configuration.
  InstalledAgent agent(prefix.path());
  agent.WriteConfig("127.0.0.1:1", "/nonexistent/ca.pem");
  std::string configured = test::ReadText(prefix.path() + "/etc/qvslave.json");
  test::ChildResult again = RunTool(QV_CMAKE_COMMAND, install);
  ASSERT_EQ(again.exit_status, 0) << again.out << again.err;
  EXPECT_EQ(test::ReadText(prefix.path() + "/etc/qvslave.json"), configured);

  agent.ExpectLogsIn();
}

// The package made by scripts/package.sh (QV_DEB) or by cpack in this build.
std::string PackagePath() {
  if (const char* deb = std::getenv("QV_DEB"); deb && *deb) return deb;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(test::BinaryDir() + "/package", ignored)) {
    if (entry.path().extension() == ".deb") return entry.path();
  }
  return "";
}

// The value of `key=` in the unit text.
std::string UnitValue(const std::string& unit, const std::string& key) {
  size_t at = unit.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return unit.substr(at, unit.find('\n', at) - at);
}

// The configuration is a conffile under /etc; the tree's etc/qvslave.json
// links to it.
constexpr char kConffile[] = "/etc/qvslave/qvslave.json";

// dpkg installs into "/": the package's absolute link is made to point into
// the scratch root, as it would in a chroot.
void ReRootConfigLink(const std::string& root, const std::string& home) {
  const std::string link = root + home + "/etc/qvslave.json";
  std::error_code error;
  const fs::path target = fs::read_symlink(link, error);
  ASSERT_FALSE(error) << link << ": " << error.message();
  ASSERT_EQ(target, kConffile);
  fs::remove(link);
  fs::create_symlink(root + target.string(), link);
}

// gzip -9n: maximal compression flag, no file name, no time stamp.
void ExpectReproducibleGzip(const std::string& gz) {
  ASSERT_GE(gz.size(), 10u);
  EXPECT_EQ(gz.substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(gz[3] & 0x08, 0) << "a file name in the header";
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << "a time stamp in the header";
  EXPECT_EQ(gz[8], 2) << "not compressed with -9";
}

void ExpectDocumentation(const std::string& doc, const std::string& version) {
  EXPECT_NE(test::ReadText(doc + "/copyright")
                .find("Format: https://www.debian.org/doc/"
                      "packaging-manuals/copyright-format/1.0/\n"),
            std::string::npos);
  std::string changelog = test::ReadText(doc + "/changelog.Debian.gz");
  ASSERT_NO_FATAL_FAILURE(ExpectReproducibleGzip(changelog));
  EXPECT_TRUE(test::Gunzip(changelog).starts_with("qvslave (" + version + ") "));
  for (const char* source : {"README.md", "packaging/prometheus/qvslave-rules.yml"}) {
    std::string name = fs::path(source).filename();
    EXPECT_EQ(test::ReadText(doc + "/" + name), test::ReadText(test::SourceDir() + "/" + source))
        << name;
  }
}

TEST(InstallTest, DebianPackageHoldsTheTreeAndTheUnit) {
  std::string deb = PackagePath();
  if (deb.empty()) GTEST_SKIP() << "no package: scripts/package.sh makes one";
  test::ScopedTempDir root, control;
  test::ChildResult extract = RunTool("/usr/bin/dpkg-deb", {"-x", deb, root.path()});
  ASSERT_EQ(extract.exit_status, 0) << extract.err;
  ASSERT_EQ(RunTool("/usr/bin/dpkg-deb", {"-e", deb, control.path()}).exit_status, 0);

  std::string unit = test::ReadText(root.path() + "/lib/systemd/system/qvslave.service");
  std::string exec = UnitValue(unit, "ExecStart");
  ASSERT_TRUE(exec.ends_with("/bin/qvslave")) << unit;
  std::string home = exec.substr(0, exec.size() - std::string("/bin/qvslave").size());
  EXPECT_EQ(UnitValue(unit, "WorkingDirectory"), home + "/bin");
  ASSERT_NO_FATAL_FAILURE(ReRootConfigLink(root.path(), home));
  ASSERT_NO_FATAL_FAILURE(ExpectInstalledFiles(root.path() + home));

  // dpkg keeps an edited configuration on upgrade; the libraries are
  // dependencies of the package.
  EXPECT_EQ(test::ReadText(control.path() + "/conffiles"), std::string(kConffile) + "\n");
  test::ChildResult depends = RunTool("/usr/bin/dpkg-deb", {"-f", deb, "Depends"});
  for (const char* library : {"libc6", "libssl3", "libsqlite3-0", "libcurl4", "libmicrohttpd12"}) {
    EXPECT_NE(depends.out.find(library), std::string::npos) << library << " in " << depends.out;
  }
  std::string version = RunTool("/usr/bin/dpkg-deb", {"-f", deb, "Version"}).out;
  version.erase(version.find_last_not_of('\n') + 1);
  ExpectDocumentation(root.path() + "/usr/share/doc/qvslave", version);

  InstalledAgent agent(root.path() + home);
  ASSERT_NO_FATAL_FAILURE(agent.ExpectLogsIn());
  agent.ExpectCheckPasses();
}

// Debian's own checks: nothing but what the shipped overrides explain.
TEST(InstallTest, DebianPackagePassesLintian) {
  std::string deb = PackagePath();
  if (deb.empty()) GTEST_SKIP() << "no package: scripts/package.sh makes one";
  constexpr char kLintian[] = "/usr/bin/lintian";
  ASSERT_TRUE(test::FileExists(kLintian)) << "no lintian: scripts/package.sh --check installs it";
  test::ChildResult lint = test::RunChild(kLintian, {"--fail-on", "error,warning", deb}, "/", 300);
  EXPECT_EQ(lint.exit_status, 0) << lint.out << lint.err;
  EXPECT_EQ(lint.out, "");
}

}  // namespace
}  // namespace qv
