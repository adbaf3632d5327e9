#pragma once
// Runs a program to completion with a bound on its run time.

#include <string>
#include <vector>

namespace qv::test {

struct ChildResult {
  int exit_status = -1;  // -1: killed by a signal or by the time limit
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs `program` with `args` in `cwd`; kills it after `timeout_seconds`.
// A non-empty `input` is the child's standard input.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd, double timeout_seconds,
                     const std::string& input = {});

}  // namespace qv::test
