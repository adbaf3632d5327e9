#include "util/subprocess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qv {
namespace {

TEST(RunPipelineTest, JoinsTheTwoProgramsAndKeepsOnlyTheLastOutput) {
  struct Case {
    const char* name;
    ProgramCall first, second;
    std::string output;
    int exit_status;
  } cases[] = {
      {"joined", {"printf", {"head\na  b\n"}}, {"sed", {"1d;s/ \\+/ /g"}}, "a b\n", 0},
      // What either program writes to standard error is not output.
      {"errors dropped", {"ls", {"/nonexistent-dir"}}, {"cat", {}}, "", 0},
      {"second's status", {"printf", {"x\n"}}, {"sed", {"-e", "q3"}}, "x\n", 3},
  };
  for (const Case& c : cases) {
    Result<ProcessOutput> run = RunPipeline(c.first, c.second);
    ASSERT_TRUE(run.ok()) << c.name << ": " << run.status().message();
    EXPECT_EQ(run->output, c.output) << c.name;
    EXPECT_EQ(run->exit_status, c.exit_status) << c.name;
  }
}

TEST(RunPipelineTest, AProgramThatCannotStartFailsThePipeline) {
  // "timeout" bounds the endless writer should it be left without a reader.
  struct Case {
    ProgramCall first, second;
  } cases[] = {
      {{"/nonexistent/prog", {}}, {"cat", {}}},
      {{"timeout", {"10", "yes"}}, {"/nonexistent/prog", {}}},
  };
  for (const Case& c : cases) {
    Result<ProcessOutput> run = RunPipeline(c.first, c.second);
    ASSERT_FALSE(run.ok());
    EXPECT_NE(run.status().message().find("/nonexistent/prog"), std::string::npos);
  }
}

TEST(RunProcessWithInputTest, FeedsTheInputAndReturnsOutputAndStatus) {
  const std::string big(1 << 20, 'x');
  struct Case {
    const char* name;
    ProgramCall call;
    std::string input;
    std::string output;
    int exit_status;
  } cases[] = {
      {"echoed", {"cat", {}}, "a\nb\n", "a\nb\n", 0},
      {"status kept", {"sed", {"-e", "q3"}}, "x\ny\n", "x\n", 3},
      // A program that reads nothing must neither block the writer nor end
      // this process with SIGPIPE.
      {"input not read", {"true", {}}, big, "", 0},
      {"no input", {"wc", {"-c"}}, "", "0\n", 0},
  };
  for (const Case& c : cases) {
    Result<ProcessOutput> run = RunProcessWithInput(c.call, c.input, 20);
    ASSERT_TRUE(run.ok()) << c.name << ": " << run.status().message();
    EXPECT_EQ(run->output, c.output) << c.name;
    EXPECT_EQ(run->exit_status, c.exit_status) << c.name;
  }
}

TEST(RunProcessWithInputTest, AProgramPastItsDeadlineIsKilled) {
  struct Case {
    const char* name;
    ProgramCall call;
  } cases[] = {
      // Reads none of its input either, so the writer is stuck too.
      {"silent", {"sleep", {"30"}}},
      {"output closed, still running", {"sh", {"-c", "exec sleep 30 >&- 2>&-"}}},
  };
  for (const Case& c : cases) {
    auto start = std::chrono::steady_clock::now();
    Result<ProcessOutput> run = RunProcessWithInput(c.call, std::string(1 << 20, 'x'), 0.3);
    ASSERT_FALSE(run.ok()) << c.name;
    EXPECT_NE(run.status().message().find("timed out"), std::string::npos) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
  }
  EXPECT_FALSE(RunProcessWithInput({"/nonexistent/prog", {}}, "x", 1).ok());
}

}  // namespace
}  // namespace qv
