// A program for the log tests: threads that write numbered lines to both
// streams, then an exit of the chosen kind; with "later" each thread also
// has lines made by the log writer (PrintLater) between them.
//   log-writer <threads> <lines> exit|return|live [later]

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "util/log.h"

namespace {

// Waits (at most 10 s) until the writer has put something into standard
// output, which must be a regular file; ends without the exit's flush.
[[noreturn]] void WaitUntilWritten() {
  for (int i = 0; i < 1000; ++i) {
    struct stat st {};
    if (::fstat(1, &st) == 0 && st.st_size > 0) std::_Exit(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  int threads = std::atoi(argv[1]);
  int lines = std::atoi(argv[2]);
  std::string end = argv[3];
  bool later = argc == 5 && std::string(argv[4]) == "later";
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, lines, later] {
      for (int i = 0; i < lines; ++i) {
        qv::Printf("out %d %d\n", t, i);
        if (later) qv::PrintLater([t, i] { return fmt::format("later {} {}\n", t, i); });
        qv::WriteLog(qv::LogStream::kErr, fmt::format("err {} {}\n", t, i));
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  if (end == "live") WaitUntilWritten();
  if (end == "exit") qv::ExitProcess(3, "last words");
  return 0;
}
