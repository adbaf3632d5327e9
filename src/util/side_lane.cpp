#include "util/side_lane.h"

#include <future>
#include <memory>

#include "util/log.h"

namespace qv {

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
  }
  queued_.notify_one();
  // The task's lines take this place in the log: the writer waits for them.
  PrintLater([lines] { return lines.get(); });
}

void SideLane::Wait() {
  MutexLock lock(mutex_);
  while (busy_ || !tasks_.empty()) done_.wait(lock);
}

void SideLane::Work() {
  MutexLock lock(mutex_);
  for (;;) {
    while (tasks_.empty() && !stop_) queued_.wait(lock);
    if (tasks_.empty()) return;
    std::vector<std::function<void()>> batch;
    batch.swap(tasks_);
    busy_ = true;
    lock.unlock();
    for (const std::function<void()>& task : batch) task();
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
