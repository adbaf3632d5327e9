/*
 * Keeps a second agent off an installation by means of flock on a file in its etc directory.
 * HoldInstallationLock either takes the lock and has WritePid record this process's id, or ends
 * the process with a line that gives the id HolderPid reads. The file's text only serves that
 * line; the lock alone decides who runs.
 */
#include "agent/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "util/file.h"
#include "util/log.h"

namespace qv {
namespace {

// The holder writes its id just after it takes the lock; a start that
// comes in between waits that long.
constexpr int kPidReads = 20;
constexpr std::chrono::milliseconds kPidReadPause{10};

// Rereads from offset 0 up to 20 times, 10 ms apart, so it gives up after about 200 ms. Only
// digits count: "4711\n" gives "4711", while an empty file is read again.
std::string HolderPid(int fd) {
  for (int i = 0; i < kPidReads; ++i) {
    char buf[32];
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) return text;
    std::this_thread::sleep_for(kPidReadPause);
  }
  return "unknown";
}

std::string Installation(const Paths& paths) {
  std::error_code error;
  std::filesystem::path root = std::filesystem::weakly_canonical(paths.Root(), error);
  return error ? paths.Root() : root.string();
}

void WritePid(int fd) {
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    Printf("write pid to lock file err[%s]\n", ErrnoText(errno));
  }
}

}  // namespace

void HoldInstallationLock(const Paths& paths) {
  const std::string path = paths.Etc() + "qvslave.lock";
  // No O_TRUNC: a refused start must still find the holder's id in the file. A child that
  // inherited the descriptor would keep the lock after the agent ended, hence O_CLOEXEC.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    Printf("open lock file [%s] err[%s], going on without it\n", path, ErrnoText(errno));
    return;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    WritePid(fd);
    return;  // the descriptor stays open: the lock lasts as long as the process
  }
  // EWOULDBLOCK alone means that another holder has the lock.
  if (errno != EWOULDBLOCK) {
    Printf("lock file [%s] err[%s], going on without it\n", path, ErrnoText(errno));
    ::close(fd);
    return;
  }
  ExitProcess(kAlreadyRunningStatus,
              fmt::format("qvslave already runs on {} (pid {}, lock {}): this start ends",
                          Installation(paths), HolderPid(fd), path));
}

}  // namespace qv
