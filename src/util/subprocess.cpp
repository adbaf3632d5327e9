#include "util/subprocess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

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

}  // namespace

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
  if (Status status = MakePipe(joint); !status.ok()) return status;
  if (Status status = MakePipe(out); !status.ok()) {
    ::close(joint[0]);
    ::close(joint[1]);
    return status;
  }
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
