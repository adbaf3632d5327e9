#pragma once
// Child programs run with an argument vector, never through a shell.

#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace qv {

struct ProcessOutput {
  int exit_status = -1;  // -1 when killed by a signal
  std::string output;    // standard output and standard error together
};

// One program (looked up on PATH when it has no slash) and its arguments.
struct ProgramCall {
  std::string program;
  std::vector<std::string> args;
};

// Runs `program` (looked up on PATH when it has no slash) with `args`, waits
// for it and collects its output. Fails when it cannot be started.
Result<ProcessOutput> RunProcess(const std::string& program, const std::vector<std::string>& args);

// Runs `call` with `input` on its standard input. A program still running
// after `timeout_seconds` is killed and the call fails.
Result<ProcessOutput> RunProcessWithInput(const ProgramCall& call, std::string_view input,
                                          double timeout_seconds);

// Runs the program and turns a non-zero exit into an error ("exit status N").
Status RunCommand(const std::string& program, const std::vector<std::string>& args);

// Runs `first` with its standard output joined to the standard input of
// `second` by a pipe and waits for both. The output is what `second` writes
// to standard output (both standard errors are dropped) and the exit status
// is that of `second`. Fails when either cannot be started.
Result<ProcessOutput> RunPipeline(const ProgramCall& first, const ProgramCall& second);

}  // namespace qv
