#pragma once
// A clock set by hand: sleeping moves both clocks on at once and records
// the wait, so tests of retention, waits and times need not wait.

#include <atomic>
#include <vector>

#include "util/clock.h"
#include "util/mutex.h"

namespace qv::test {

class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t now = 1000) : nanos_(now * kNano) {}

  std::chrono::system_clock::time_point WallTime() const override {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(nanos_.load())));
  }
  std::chrono::steady_clock::time_point Steady() const override {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(nanos_.load())));
  }
  void Sleep(double seconds) const override {
    {
      MutexLock lock(mutex_);
      slept_.push_back(seconds);
    }
    nanos_ += static_cast<int64_t>(seconds * kNano);
  }

  void Set(int64_t now) { nanos_ = now * kNano; }
  void Advance(double seconds) { nanos_ += static_cast<int64_t>(seconds * kNano); }
  std::vector<double> Slept() const {
    MutexLock lock(mutex_);
    return slept_;
  }

 private:
  static constexpr int64_t kNano = 1000000000;
  mutable std::atomic<int64_t> nanos_;
  mutable Mutex mutex_;
  mutable std::vector<double> slept_ GUARDED_BY(mutex_);
};

}  // namespace qv::test
