#include "core/watchdog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace qv {
namespace {

// A ping every quarter of the interval leaves room for a late turn of a loop.
constexpr int kBeatsPerInterval = 4;

// An unsigned decimal environment value; false when unset or malformed.
bool EnvNumber(const char* name, uint64_t* value) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return false;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, *value);
  return ec == std::errc() && ptr == end;
}

// The interval is meant for this process only when WATCHDOG_PID, if set,
// names it (a child that inherited the environment must not ping).
std::chrono::steady_clock::duration BeatGap() {
  uint64_t usec = 0;
  if (!EnvNumber("WATCHDOG_USEC", &usec) || usec == 0) return {};
  uint64_t pid = 0;
  if (std::getenv("WATCHDOG_PID") != nullptr &&
      (!EnvNumber("WATCHDOG_PID", &pid) || pid != static_cast<uint64_t>(::getpid()))) {
    return {};
  }
  return std::chrono::microseconds(usec) / kBeatsPerInterval;
}

// One datagram to the socket named by NOTIFY_SOCKET: a path, or an abstract
// name after "@". The protocol is this small, and doing it here keeps the
// service manager's client library and its compression and crypto libraries
// (0.9 MB of the idle resident set) out of the process. Without a supervisor
// listening the notice has no one to reach, so failures are not reported.
void Notify(std::string_view notice) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t length = std::strlen(name);
  if (length >= sizeof(addr.sun_path)) return;
  std::memcpy(addr.sun_path, name, length);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)::sendto(fd, notice.data(), notice.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
  ::close(fd);
}

}  // namespace

Watchdog::Watchdog() : gap_(BeatGap()) {}

void Watchdog::Ready() { Notify("READY=1"); }

void Watchdog::Extend(double seconds) {
  Notify("EXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<uint64_t>(seconds * 1e6)));
}

void Watchdog::Beat() {
  if (gap_ == Clock::duration::zero()) return;
  Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep last = last_beat_.load();
  if (last != kNever && now - last < gap_.count()) return;
  if (!last_beat_.compare_exchange_strong(last, now)) return;  // another thread just beat
  Notify("WATCHDOG=1");
}

}  // namespace qv
