// One agent per installation: a second start beside a running agent, with
// or without the plain words the option parser ignores, ends with its own
// status and a line naming the holder, and never reaches the master; once
// the first agent is killed a start takes over at once.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_process.h"
#include "e2e_node.h"
#include "test_support.h"

namespace qv {
namespace {

using std::chrono::milliseconds;

constexpr char kSkey[] = "single-agent-key-7d20";
constexpr milliseconds kWait{20000};
constexpr milliseconds kRefusal{5000};
constexpr int kAlreadyRunning = 3;

class SingleAgentTest : public ::testing::Test, protected test::E2eNode {
 protected:
  SingleAgentTest() : E2eNode(kSkey) {}
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Provision()); }

  size_t Logins() const { return sim_->Events("login").size(); }
  bool WaitForLogins(size_t n) {
    return sim_->WaitFor([&](const nlohmann::json&) { return Logins() >= n; }, kWait).has_value();
  }
  std::string LockPid() const { return test::ReadText(node_.etc() + "/qvslave.lock"); }
};

// The open flags (octal, as /proc gives them) of the agent's descriptors of
// the lock file.
std::vector<std::string> LockFdFlags(pid_t pid) {
  namespace fs = std::filesystem;
  std::vector<std::string> flags;
  const std::string proc = fmt::format("/proc/{}", pid);
  for (const fs::directory_entry& fd : fs::directory_iterator(proc + "/fd")) {
    std::error_code error;
    if (fs::read_symlink(fd.path(), error).filename() != "qvslave.lock") continue;
    std::string info = test::ReadText(proc + "/fdinfo/" + fd.path().filename().string());
    size_t at = info.find("flags:");
    if (at != std::string::npos) flags.push_back(info.substr(at + 6, info.find('\n', at) - at - 6));
  }
  return flags;
}

TEST_F(SingleAgentTest, ASecondStartIsRefusedUntilTheFirstIsKilled) {
  ASSERT_NO_FATAL_FAILURE(Connect({}, 3));
  ASSERT_TRUE(WaitForLogins(1)) << agent_->OutTail();
  EXPECT_EQ(LockPid(), fmt::format("{}\n", agent_->pid()));
  // Held on one descriptor that no child program inherits (the updater
  // among them, which may outlive the agent).
  std::vector<std::string> flags = LockFdFlags(agent_->pid());
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_NE(std::stoul(flags[0], nullptr, 8) & O_CLOEXEC, 0u) << flags[0];

  const std::string refusal =
      fmt::format("qvslave already runs on {} (pid {}, lock ",
                  std::filesystem::canonical(node_.root()).string(), agent_->pid());
  const std::vector<std::string> args_of_second[] = {{}, {"anyword"}, {"anyword", "-x"}};
  for (const std::vector<std::string>& args : args_of_second) {
    const std::string name = args.empty() ? "no argument" : args.front();
    test::AgentProcess second(node_.bin() + "/qvslave", args, node_.bin());
    EXPECT_EQ(second.WaitExit(kRefusal), kAlreadyRunning) << name << "\n" << second.OutTail();
    std::string err = second.Err();
    EXPECT_TRUE(err.starts_with(refusal)) << name << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << name << ": " << err;
    // Refused before any step of start-up ran.
    EXPECT_EQ(second.Out().find("update vhs.db start"), std::string::npos) << name;
  }
  EXPECT_EQ(Logins(), 1u);
  EXPECT_EQ(LockPid(), fmt::format("{}\n", agent_->pid()));
  EXPECT_EQ(agent_->WaitExit(milliseconds(0)), std::nullopt) << "the first agent runs on";

  agent_->Kill();
  Restart();
  ASSERT_TRUE(WaitForLogins(2)) << agent_->OutTail() << agent_->Err();
  EXPECT_EQ(LockPid(), fmt::format("{}\n", agent_->pid()));
}

}  // namespace
}  // namespace qv
