#include "util/clock.h"

#include <thread>

namespace qv {

std::chrono::system_clock::time_point Clock::WallTime() const {
  return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point Clock::Steady() const {
  return std::chrono::steady_clock::now();
}

std::tm Clock::LocalTime() const {
  std::time_t now = Now();
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

void Clock::Sleep(double seconds) const {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

const Clock& Clock::Real() {
  static const Clock clock;
  return clock;
}

}  // namespace qv
