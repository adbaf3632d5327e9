// The supervisor's notifications: which environment asks for pings, and the
// two kinds of socket name they are sent to.

#include "core/watchdog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace qv {
namespace {

// The supervisor's end: a datagram socket bound to a path or, for a name
// starting with "@", to an abstract name.
class Supervisor {
 public:
  explicit Supervisor(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    name_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length), 0) << name_;
    ::setenv("NOTIFY_SOCKET", name_.c_str(), 1);
  }
  ~Supervisor() {
    ::close(fd_);
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(name);
  }
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // A notice is queued by the time the send returns: nothing to wait for.
  std::optional<std::string> Next() {
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
};

void SetOrUnset(const char* name, const char* value) {
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

TEST(WatchdogTest, PingsOnlyWhenTheIntervalIsMeantForThisProcess) {
  const std::string own = std::to_string(::getpid());
  const std::string other = std::to_string(::getpid() + 1);
  struct Case {
    const char* usec;  // nullptr: unset
    const char* pid;
    bool pings;
  } cases[] = {
      {"4000000", nullptr, true}, {"4000000", own.c_str(), true}, {"4000000", other.c_str(), false},
      {"4000000", "x", false},    {"4000000", "", false},         {nullptr, nullptr, false},
      {"0", nullptr, false},      {"4000000s", nullptr, false},   {"-1", nullptr, false},
      {"", nullptr, false},
  };
  test::ScopedTempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "unset") + " " + (c.pid ? c.pid : "unset"));
    Supervisor supervisor(dir.path() + "/notify");
    SetOrUnset("WATCHDOG_USEC", c.usec);
    SetOrUnset("WATCHDOG_PID", c.pid);
    Watchdog watchdog;
    watchdog.Beat();
    watchdog.Beat();  // within a quarter of the interval: no second ping
    EXPECT_EQ(supervisor.Next(), c.pings ? std::optional<std::string>("WATCHDOG=1") : std::nullopt);
    EXPECT_EQ(supervisor.Next(), std::nullopt);
    ::unlink((dir.path() + "/notify").c_str());
  }
}

TEST(WatchdogTest, NoticesReachPathAndAbstractSockets) {
  test::ScopedTempDir dir;
  for (const std::string& name :
       {dir.path() + "/notify", "@qv-watchdog-test-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(name);
    Supervisor supervisor(name);
    Watchdog watchdog;
    watchdog.Ready();
    watchdog.Extend(2.5);
    EXPECT_EQ(supervisor.Next(), "READY=1");
    EXPECT_EQ(supervisor.Next(), "EXTEND_TIMEOUT_USEC=2500000");
  }
}

}  // namespace
}  // namespace qv
