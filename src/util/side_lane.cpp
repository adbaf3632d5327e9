#include "util/side_lane.h"

#include <chrono>
#include <future>
#include <memory>

#include "util/log.h"

namespace qv {
namespace {

// Tasks queued this soon after the first join its batch without a wake-up.
constexpr std::chrono::milliseconds kLinger{1};

}  // namespace

SideLane::~SideLane() {
  {
    MutexLock lock(mutex_);
    stop_ = true;
  }
  queued_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SideLane::Run(std::function<void()> task) {
  auto printed = std::make_shared<std::promise<std::string>>();
  std::shared_future<std::string> lines = printed->get_future().share();
  bool wake = false;
  {
    MutexLock lock(mutex_);
    tasks_.push_back([task = std::move(task), printed] {
      LogCapture capture;
      task();
      std::string text;
      for (const LoggedLine& line : capture.Take()) text += line.text;
      printed->set_value(std::move(text));
    });
    if (!thread_.joinable()) thread_ = std::thread([this] { Work(); });
    wake = idle_;
  }
  if (wake) queued_.notify_one();
  // The task's lines take this place in the log: the writer waits for them.
  PrintLater([lines] { return lines.get(); });
}

void SideLane::Wait() {
  MutexLock lock(mutex_);
  ++waiting_;
  queued_.notify_one();  // ends a linger
  while (busy_ || !tasks_.empty()) done_.wait(lock);
  --waiting_;
}

void SideLane::Work() {
  MutexLock lock(mutex_);
  std::vector<std::function<void()>> batch;
  for (;;) {
    idle_ = true;
    while (tasks_.empty() && !stop_) queued_.wait(lock);
    idle_ = false;
    if (tasks_.empty()) return;
    // Tasks queued meanwhile join the batch, unless a caller waits for it.
    auto until = std::chrono::steady_clock::now() + kLinger;
    while (waiting_ == 0 && !stop_ &&
           queued_.wait_until(lock, until) == std::cv_status::no_timeout) {
    }
    batch.swap(tasks_);
    busy_ = true;
    lock.unlock();
    for (const std::function<void()>& task : batch) task();
    batch.clear();
    lock.lock();
    busy_ = false;
    done_.notify_all();
  }
}

void RunBeside(SideLane* lane, std::function<void()> task) {
  if (lane) {
    lane->Run(std::move(task));
  } else {
    task();
  }
}

}  // namespace qv
