#include "util/log.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "util/clock.h"
#include "util/mutex.h"

namespace qv {
namespace {

constexpr std::chrono::milliseconds kLinger{2};
constexpr size_t kMaxPending = 1 << 20;
// What a line made by the writer counts against kMaxPending besides what it
// holds.
constexpr size_t kLaterBytes = 256;

void WriteFd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report it; the text is dropped, as stdio would
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Standard error shares standard output's descriptor when both lead to the
// same file, so that lines of the two streams stay in order in it.
int ErrFd() {
  struct stat out {};
  struct stat err {};
  if (::fstat(1, &out) == 0 && ::fstat(2, &err) == 0 && out.st_dev == err.st_dev &&
      out.st_ino == err.st_ino) {
    return 1;
  }
  return 2;
}

// Lines are appended to `pending_` under the mutex; one writer thread takes
// whatever has accumulated and writes it with one write() per run of the same
// descriptor, so a busy agent does not pay a system call per line; a line
// given as a function (PrintLater) is made by the writer in its turn. Once the
// process ends (ExitProcess, exit) or in a forked child, lines are written at
// once under the mutex.
class Logger {
 public:
  static Logger& Get() {
    static Logger* logger = new Logger;  // never destroyed: threads log until _Exit
    return *logger;
  }

  void Write(LogStream stream, std::string_view text) {
    std::vector<Chunk> spent;  // freed after the unlock
    qv::MutexLock lock(mutex_);
    spent.swap(spent_);
    if (sink_) {
      sink_(stream, text);
      return;
    }
    int fd = stream == LogStream::kOut ? 1 : err_fd_;
    if (!Room(lock, text.size())) {
      WriteFd(fd, text);
      return;
    }
    bool wake = pending_.empty() && !writing_;
    if (!pending_.empty() && pending_.back().fd == fd && !pending_.back().make) {
      pending_.back().text += text;
    } else {
      pending_.push_back({fd, std::string(text), nullptr});
    }
    lock.unlock();
    if (wake) work_.notify_one();
  }

  void WriteLater(std::function<std::string()> make, size_t holds) {
    std::vector<Chunk> spent;  // freed after the unlock
    qv::MutexLock lock(mutex_);
    spent.swap(spent_);
    if (!sink_ && Room(lock, kLaterBytes + holds)) {
      bool wake = pending_.empty() && !writing_;
      pending_.push_back({1, {}, std::move(make)});
      lock.unlock();
      if (wake) work_.notify_one();
      return;
    }
    lock.unlock();
    Write(LogStream::kOut, RedactSecrets(make()));
  }

  void SetSink(LogSink sink) {
    qv::MutexLock lock(mutex_);
    sink_ = std::move(sink);
  }

  // Waits for the writer's current batch, writes what is pending, switches
  // to direct writes and writes `last_words` to the real stderr.
  void Finish(std::string_view last_words) {
    qv::MutexLock lock(mutex_);
    while (writing_) idle_.wait(lock);
    direct_ = true;
    WriteChunks(pending_);
    pending_.clear();
    pending_bytes_ = 0;
    WriteFd(2, last_words);
    idle_.notify_all();
  }

 private:
  // A line made by the writer (`make`), or text queued as it is.
  struct Chunk {
    int fd;
    std::string text;
    std::function<std::string()> make;
  };

  // Waits while the queue is full, as a full stdio buffer would hold up
  // the writers of an output that nobody reads; false once lines go direct.
  bool Room(qv::MutexLock& lock, size_t bytes) REQUIRES(mutex_) {
    while (pending_bytes_ >= kMaxPending && !direct_) idle_.wait(lock);
    pending_bytes_ += bytes;
    return !direct_;
  }

  Logger() : err_fd_(ErrFd()) {
    std::thread([this] { Run(); }).detach();
    std::atexit([] { Get().Finish({}); });
    pthread_atfork([] { Get().LockForFork(); }, [] { Get().UnlockAfterFork(); },
                   [] { Get().ForkedChild(); });
  }

  void Run() {
    std::vector<Chunk> batch;
    qv::MutexLock lock(mutex_);
    for (;;) {
      while (pending_.empty() || direct_) work_.wait(lock);
      writing_ = true;
      // Lines that follow within the linger join this batch without waking us.
      lock.unlock();
      std::this_thread::sleep_for(kLinger);
      lock.lock();
      batch.swap(pending_);
      pending_bytes_ = 0;
      lock.unlock();
      WriteChunks(batch);
      lock.lock();
      writing_ = false;
      // The next thread to queue a line frees the batch: most likely the one
      // that made it, whose own cache then takes the memory back instead of
      // this thread contending with it for the allocator's lock.
      if (spent_.empty()) spent_.swap(batch);
      idle_.notify_all();
      if (!batch.empty()) {  // the last one is still unclaimed
        lock.unlock();
        batch.clear();
        lock.lock();
      }
    }
  }

  // One write() per run of chunks of the same descriptor.
  static void WriteChunks(std::vector<Chunk>& chunks) {
    std::string run;
    for (size_t i = 0; i < chunks.size(); ++i) {
      Chunk& chunk = chunks[i];
      run += chunk.make ? RedactSecrets(chunk.make()) : chunk.text;
      if (i + 1 == chunks.size() || chunks[i + 1].fd != chunk.fd) {
        WriteFd(chunk.fd, run);
        run.clear();
      }
    }
  }

  // A fork happens with the mutex held, so the child's copy is consistent;
  // the lock spans the fork, which the analysis cannot follow.
  void LockForFork() NO_THREAD_SAFETY_ANALYSIS { mutex_.lock(); }
  void UnlockAfterFork() NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock(); }

  // The child has no writer thread; what is pending is the parent's to write.
  void ForkedChild() NO_THREAD_SAFETY_ANALYSIS {
    pending_.clear();
    pending_bytes_ = 0;
    writing_ = false;
    direct_ = true;
    mutex_.unlock();
  }

  const int err_fd_;
  qv::Mutex mutex_;
  qv::CondVar work_;  // lines are pending
  qv::CondVar idle_;  // the writer finished a batch, or writes went direct
  LogSink sink_ GUARDED_BY(mutex_);
  std::vector<Chunk> pending_ GUARDED_BY(mutex_);
  std::vector<Chunk> spent_ GUARDED_BY(mutex_);  // written, to be freed by a producer
  size_t pending_bytes_ GUARDED_BY(mutex_) = 0;
  bool writing_ GUARDED_BY(mutex_) = false;  // the writer is writing a batch outside the mutex
  bool direct_ GUARDED_BY(mutex_) = false;
};

}  // namespace

namespace {
thread_local LogCapture* capture = nullptr;
}  // namespace

LogCapture::LogCapture() : outer_(capture) { capture = this; }
LogCapture::~LogCapture() { capture = outer_; }

void WriteLog(LogStream stream, std::string_view text) {
  // Kept as written: the redaction happens when the line is written at last.
  if (capture) {
    capture->lines_.push_back({stream, std::string(text)});
    return;
  }
  // Most lines hold no secret: those are queued without a copy.
  if (!NeedsRedaction(text)) return Logger::Get().Write(stream, text);
  Logger::Get().Write(stream, RedactSecrets(text));
}

namespace {

// "YYYY/MM/DD HH:MM:SS " of this second, formatted once a second per
// thread: a full synchronisation writes such a line for nearly every command.
std::string_view TimePrefix() {
  thread_local std::time_t second = -1;
  thread_local char prefix[32] = "";
  std::time_t now = Clock::Real().Now();
  if (now != second) {
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    second = now;
  }
  return prefix;
}

}  // namespace

void PrintLater(std::function<std::string()> text, size_t holds) {
  if (capture) return WriteLog(LogStream::kOut, text());
  Logger::Get().WriteLater(std::move(text), holds);
}

void StdLogLine(std::string_view text) {
  fmt::memory_buffer line;  // on the stack for any usual line
  line.append(TimePrefix());
  line.append(text);
  if (line.size() == 0 || line[line.size() - 1] != '\n') line.push_back('\n');
  WriteLog(LogStream::kErr, {line.data(), line.size()});
}

void ExitProcess(int status, std::string_view message) {
  std::string text(message);
  if (!text.empty() && text.back() != '\n') text += '\n';
  // Straight to the process's stderr, never to a sink: the last words must reach it.
  Logger::Get().Finish(text);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void SetLogSink(LogSink sink) { Logger::Get().SetSink(std::move(sink)); }

}  // namespace qv
