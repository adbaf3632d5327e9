#pragma once
// A mutex and its guard that clang's -Wthread-safety can follow: members name
// the mutex that guards them (GUARDED_BY), functions the one they need
// (REQUIRES). Other compilers see plain std::mutex wrappers.

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#if defined(__clang__)
#define QV_THREAD_ATTR(x) __attribute__((x))
#else
#define QV_THREAD_ATTR(x)
#endif

#define CAPABILITY(x) QV_THREAD_ATTR(capability(x))
#define SCOPED_CAPABILITY QV_THREAD_ATTR(scoped_lockable)
#define GUARDED_BY(x) QV_THREAD_ATTR(guarded_by(x))
#define PT_GUARDED_BY(x) QV_THREAD_ATTR(pt_guarded_by(x))
#define REQUIRES(...) QV_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QV_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QV_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QV_THREAD_ATTR(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QV_THREAD_ATTR(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ATTR(no_thread_safety_analysis)

namespace qv {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() {
    mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() RELEASE() {
    owner_.store({}, std::memory_order_relaxed);
    mutex_.unlock();
  }
  // For code reached through a callback while its caller holds the mutex,
  // where the analysis cannot see the lock; stops the process when the
  // calling thread does not hold it.
  void AssertHeld() const ASSERT_CAPABILITY(this) {
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) std::abort();
  }

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

// Holds `mutex` for its scope; unlock() and lock() let a caller step out of
// the mutex for a while (and let a CondVar wait on it).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mutex_.unlock();
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// Waits release and retake the MutexLock passed to them. Callers test their
// condition in a loop of their own, where the analysis sees the lock held.
using CondVar = std::condition_variable_any;

}  // namespace qv
