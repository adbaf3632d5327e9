#include "util/subprocess.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qv
