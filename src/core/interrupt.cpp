#include "core/interrupt.h"

#include <csignal>
#include <dirent.h>
#include <pthread.h>

#include <string>
#include <thread>

#include "util/file.h"
#include "util/log.h"

namespace qv {
namespace {

constexpr size_t kMaxReport = 64 * 1024;

// Gives "" when the file can't be read, as when a thread ends during the walk; text without a line
// feed comes back whole.
std::string FirstLine(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return "";
  std::string line = text->substr(0, text->find('\n'));
  return line;
}

// One line per thread: its id, name, state and the kernel wait channel.
std::string ThreadReport() {
  std::string report = "threads of qvslave:\n";
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return report;
  while (dirent* entry = ::readdir(dir)) {
    std::string tid = entry->d_name;
    if (tid == "." || tid == "..") continue;
    std::string base = "/proc/self/task/" + tid;
    std::string stat = FirstLine(base + "/stat");
    // The thread's name stands in parentheses and may itself hold ')', so the last one counts: "42
    // (a) b) S 1" gives S.
    size_t close = stat.rfind(')');
    std::string state = close != std::string::npos && close + 2 < stat.size()
                            ? stat.substr(close + 2, 1)
                            : "?";
    report += "thread " + tid + " [" + FirstLine(base + "/comm") + "] state " + state +
              " wchan " + FirstLine(base + "/wchan") + "\n";
  }
  ::closedir(dir);
  if (report.size() > kMaxReport) report.resize(kMaxReport);
  return report;
}

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockInterrupt() {
  sigset_t set = InterruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartInterruptHandler(ProcessEnd end) {
  std::thread([set = InterruptSet(), end] {
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    Printf("%s", ThreadReport());
    end(kExitInterrupted, {});
  }).detach();
}

}  // namespace qv
