#include "util/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <optional>
#include <thread>

#include "util/file.h"

extern char** environ;

namespace qv {
namespace {

constexpr int kNullDevice = -1;

// Starts `command` with its standard streams on the given descriptors
// (kNullDevice: /dev/null). The descriptors stay open in the caller.
Result<pid_t> Spawn(const ProgramCall& command, int in_fd, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int fds[] = {in_fd, out_fd, err_fd};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] == kNullDevice) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    }
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The agent's threads block SIGINT for its handler; a child starts with
  // no signal blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return Status::Error("exec: \"" + command.program + "\": " + ErrnoText(err));
  return pid;
}

// Reads `fd` to its end and closes it.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The exit status, or -1 when the child was killed by a signal.
int Wait(pid_t pid) {
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

Status MakePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return Status::Error("pipe: " + ErrnoText(errno));
  return {};
}

// Both or neither.
Status MakePipes(int first[2], int second[2]) {
  if (Status status = MakePipe(first); !status.ok()) return status;
  if (Status status = MakePipe(second); !status.ok()) {
    ::close(first[0]);
    ::close(first[1]);
    return status;
  }
  return {};
}

// True when `fd` is ready for `events` (or at its end) before `deadline`.
bool WaitReady(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd ready{fd, events, 0};
    int n = ::poll(&ready, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Writes `input` to `fd` until `deadline`, then closes it. A child that
// stops reading ends the writing: SIGPIPE is blocked in this thread, so the
// write fails instead.
void Feed(int fd, std::string_view input, std::chrono::steady_clock::time_point deadline) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  while (!input.empty() && WaitReady(fd, POLLOUT, deadline)) {
    ssize_t n = ::write(fd, input.data(), input.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    input.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

// Appends what `fd` gives to `out` until its end or `deadline`.
void ReadUntil(int fd, std::chrono::steady_clock::time_point deadline, std::string& out) {
  char buf[4096];
  while (WaitReady(fd, POLLIN, deadline)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The exit status (-1 after a signal); a child still running at `deadline`
// is killed and reaped, and gives nothing.
std::optional<int> WaitBy(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int wait_status = 0;
    pid_t done = ::waitpid(pid, &wait_status, WNOHANG);
    if (done == pid) return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      Wait(pid);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

Result<ProcessOutput> RunProcessWithInput(const ProgramCall& call, std::string_view input,
                                          double timeout_seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_seconds));
  int in[2];
  int out[2];
  if (Status status = MakePipes(in, out); !status.ok()) return status;
  Result<pid_t> pid = Spawn(call, in[0], out[1], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  if (!pid.ok()) {
    ::close(in[1]);
    ::close(out[0]);
    return pid.status();
  }
  std::thread feeder(Feed, in[1], input, deadline);
  ProcessOutput result;
  ReadUntil(out[0], deadline, result.output);  // a late child is killed below
  ::close(out[0]);
  std::optional<int> exit_status = WaitBy(*pid, deadline);
  feeder.join();
  if (!exit_status) return Status::Error("exec: \"" + call.program + "\": timed out");
  result.exit_status = *exit_status;
  return result;
}

Result<ProcessOutput> RunProcess(const std::string& program, const std::vector<std::string>& args) {
  int out[2];
  if (Status status = MakePipe(out); !status.ok()) return status;
  Result<pid_t> pid = Spawn({program, args}, kNullDevice, out[1], out[1]);
  ::close(out[1]);
  if (!pid.ok()) {
    ::close(out[0]);
    return pid.status();
  }
  ProcessOutput result;
  result.output = ReadAll(out[0]);
  result.exit_status = Wait(*pid);
  return result;
}

Status RunCommand(const std::string& program, const std::vector<std::string>& args) {
  Result<ProcessOutput> run = RunProcess(program, args);
  if (!run.ok()) return run.status();
  if (run->exit_status == 0) return {};
  if (run->exit_status < 0) return Status::Error("signal: killed");
  return Status::Error("exit status " + std::to_string(run->exit_status));
}

Result<ProcessOutput> RunPipeline(const ProgramCall& first, const ProgramCall& second) {
  int joint[2];
  int out[2];
  if (Status status = MakePipes(joint, out); !status.ok()) return status;
  Result<pid_t> writer = Spawn(first, kNullDevice, joint[1], kNullDevice);
  ::close(joint[1]);
  Result<pid_t> reader = Spawn(second, joint[0], out[1], kNullDevice);
  ::close(joint[0]);
  ::close(out[1]);
  // With the reading end closed, a writer left alone ends on its next write.
  ProcessOutput result;
  result.output = ReadAll(out[0]);
  if (reader.ok()) result.exit_status = Wait(*reader);
  if (writer.ok()) Wait(*writer);
  if (!writer.ok()) return writer.status();
  if (!reader.ok()) return reader.status();
  return result;
}

}  // namespace qv
