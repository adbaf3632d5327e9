/*
 * Opens TCP connections and moves bytes over non-blocking sockets, with waits bounded by
 * deadlines. TcpConnect splits the address, resolves it and tries the results in turn through
 * ConnectOne; the descriptor that connects passes to a TcpConn, which owns it until destruction.
 * Read and Write try the socket call first and go to poll(), through Wait and WaitFd, only when
 * the socket is not ready. The atomic closed_ flag is shared between threads: Close sets it and
 * shuts the socket down, which wakes a waiting thread, and that thread then finds the flag and
 * returns ClosedError.
 */
#include "util/tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>

#include "util/file.h"

namespace qv {
namespace {

constexpr const char* kClosedText = "use of closed network connection";

Status TimeoutError() { return Status::Tagged(kTimeout, "i/o timeout"); }

// Milliseconds left until `deadline` for poll(): -1 for none, 0 when past.
int PollMillis(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  // Rounded up: 0.4 ms left gives 1, where truncation would give 0, which WaitFd takes as expired.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Deadline::clock::now());
  if (left.count() <= 0) return 0;
  // A wait beyond INT_MAX milliseconds is cut short here; WaitFd then loops and polls for the
  // rest.
  return static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
}

// Waits for `events` on `fd`; ok when ready (an error or hang-up included:
// the next call on the socket reports it).
Status WaitFd(int fd, short events, Deadline deadline) {
  for (;;) {
    int millis = PollMillis(deadline);
    // The one place that reports a time-out: a poll() that returns 0 or is interrupted loops back
    // and measures the time left again.
    if (millis == 0) return TimeoutError();
    pollfd pfd{fd, events, 0};
    int rc = ::poll(&pfd, 1, millis);
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return Status::Error("poll: " + ErrnoText(errno));
  }
}

std::string FormatAddress(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
  // The brackets keep the colons of the address apart from the one before the port, as in
  // [::1]:80.
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

Status SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80", and the
  // brackets are then removed.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    return Status::Error("address " + address + ": missing port in address");
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  // The size test comes first because front() and back() need a non-empty string; ":80" leaves the
  // host empty.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {};
}

// A numeric local address with port 0, for bind().
Result<sockaddr_storage> LocalAddress(const std::string& ip) {
  // Zeroing leaves the port at 0, so the kernel picks one. Both pointers view this same storage,
  // and the family set below tells callers which form it holds.
  sockaddr_storage local{};
  auto* in = reinterpret_cast<sockaddr_in*>(&local);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
  if (::inet_pton(AF_INET, ip.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
  } else {
    return Status::Error("invalid local address [" + ip + "]");
  }
  return local;
}

// One non-blocking connect; the socket on success.
Result<int> ConnectOne(const addrinfo& ai, const sockaddr_storage* local, Deadline deadline) {
  // Non-blocking from the start, so that connect() can be bounded by the deadline and TcpConn
  // later gets EAGAIN instead of a blocked call.
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return Status::Error("socket: " + ErrnoText(errno));
  // The error number is passed in, and so read before close() can overwrite errno.
  auto fail = [fd](const std::string& what, int err) {
    ::close(fd);
    return Status::Error(what + ": " + ErrnoText(err));
  };
  if (local &&
      ::bind(fd, reinterpret_cast<const sockaddr*>(local),
             local->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) != 0) {
    return fail("bind", errno);
  }
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail("connect", errno);
    // The socket turns writable when the attempt ends, whether it succeeded or failed; SO_ERROR
    // below tells which.
    Status waited = WaitFd(fd, POLLOUT, deadline);
    if (!waited.ok()) {
      ::close(fd);
      return waited;
    }
    int err = 0;
    socklen_t len = sizeof(err);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail("connect", err);
  }
  return fd;
}

}  // namespace

const StatusTag kTimeout{"timeout"};

Status ClosedError() { return Status::Error(kClosedText); }

Deadline After(double seconds) {
  // The cast is needed because a duration counted in double does not convert implicitly to the
  // clock's integer ticks; fractions of a second are kept down to one tick.
  return Deadline::clock::now() +
         std::chrono::duration_cast<Deadline::duration>(std::chrono::duration<double>(seconds));
}

// --- TcpConn -----------------------------------------------------------------

TcpConn::TcpConn(int fd) : fd_(fd) {}
TcpConn::~TcpConn() { ::close(fd_); }

Status TcpConn::Wait(short events, Deadline deadline) const {
  if (closed_) return ClosedError();
  Status status = WaitFd(fd_, events, deadline);
  // A shutdown also makes poll() report the socket ready, so the flag is checked again to tell a
  // local close from real readiness.
  if (status.ok() && closed_) return ClosedError();
  return status;
}

// The deadline counts only when there is nothing to read: bytes already received are returned even
// after it has passed. With a non-zero `len`, a result of 0 means the stream has ended.
Result<size_t> TcpConn::Read(char* buf, size_t len) {
  for (;;) {
    if (closed_) return ClosedError();
    ssize_t n = ::recv(fd_, buf, len, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Status::Error("read: " + ErrnoText(errno));
    Status status = Wait(POLLIN, read_deadline_);
    if (!status.ok()) return status;
  }
}

// May send fewer than `len` bytes; the caller has to send the remainder.
Result<size_t> TcpConn::Write(const char* buf, size_t len) {
  for (;;) {
    if (closed_) return ClosedError();
    // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a SIGPIPE,
    // which by default ends the process.
    ssize_t n = ::send(fd_, buf, len, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Status::Error("write: " + ErrnoText(errno));
    Status status = Wait(POLLOUT, write_deadline_);
    if (!status.ok()) return status;
  }
}

std::string TcpConn::RemoteAddress() const {
  sockaddr_storage peer{};
  socklen_t len = sizeof(peer);
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return "";
  return FormatAddress(reinterpret_cast<sockaddr*>(&peer));
}

// Setting the flag before the shutdown ensures that a woken thread sees it; the exchange lets only
// the first call shut the socket down.
void TcpConn::Close() {
  // The descriptor stays open until destruction so that a thread still
  // inside poll() never sees it reused.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

Result<std::unique_ptr<TcpConn>> TcpConnect(const std::string& address, const std::string& local_ip,
                                            double timeout_seconds) {
  // Taken before the lookup, so time spent resolving shortens what is left for connecting, and all
  // addresses share it.
  Deadline deadline = After(timeout_seconds);
  std::string host, port;
  Status status = SplitHostPort(address, host, port);
  if (!status.ok()) return status;
  std::optional<sockaddr_storage> local;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  if (!local_ip.empty()) {
    Result<sockaddr_storage> parsed = LocalAddress(local_ip);
    if (!parsed.ok()) return parsed.status();
    local = *parsed;
    // Limits the lookup to the family of the local address, since a socket of the other family
    // could not be bound to it.
    hints.ai_family = local->ss_family;
  }
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) return Status::Error("dial tcp " + address + ": " + ::gai_strerror(rc));
  // Stands only if the loop tries nothing; each failed attempt replaces it, so the caller gets the
  // error of the last address tried.
  status = Status::Error("dial tcp " + address + ": no address");
  std::unique_ptr<TcpConn> conn;
  for (addrinfo* ai = list; ai && !conn; ai = ai->ai_next) {
    Result<int> fd = ConnectOne(*ai, local ? &*local : nullptr, deadline);
    if (fd.ok()) {
      conn = std::make_unique<TcpConn>(*fd);
    } else {
      status = Status::Error("dial tcp " + address + ": " + fd.status().message());
    }
  }
  ::freeaddrinfo(list);
  if (!conn) return status;
  return conn;
}

}  // namespace qv
