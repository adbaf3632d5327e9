#pragma once
// Work a transaction owes before its commit that need not hold up the
// thread running it, such as making a new site's empty log file: tasks run
// in order on a thread of the lane's own, started at the first task, and the
// lines a task prints (Printf) are written where the task was queued, as if
// it had run there.
//
// Thread-safety: Run and Wait may be called from any thread.

#include <functional>
#include <thread>
#include <vector>

#include "util/mutex.h"

namespace qv {

class SideLane {
 public:
  SideLane() = default;
  ~SideLane();  // waits for the queued tasks
  SideLane(const SideLane&) = delete;
  SideLane& operator=(const SideLane&) = delete;

  void Run(std::function<void()> task) EXCLUDES(mutex_);
  // Returns once every task queued so far has run.
  void Wait() EXCLUDES(mutex_);

 private:
  void Work() EXCLUDES(mutex_);

  Mutex mutex_;
  CondVar queued_;
  CondVar done_;
  std::vector<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  bool busy_ GUARDED_BY(mutex_) = false;  // running a batch outside the mutex
  bool idle_ GUARDED_BY(mutex_) = false;  // waiting for a task, to be woken
  int waiting_ GUARDED_BY(mutex_) = 0;    // callers of Wait
  bool stop_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

// Runs `task` on `lane`, or at once without one.
void RunBeside(SideLane* lane, std::function<void()> task);

}  // namespace qv
