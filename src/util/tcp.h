#pragma once
// TCP under every peer connection: connect with a time-out and an optional
// local address, and a plain connection with real deadlines.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "util/byte_stream.h"
#include "util/status.h"

namespace qv {

// A read or write that hit its deadline. Compared by identity.
extern const StatusTag kTimeout;

// The error of any operation on a connection once it is closed.
Status ClosedError();

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// A deadline `seconds` from now.
Deadline After(double seconds);

// A byte stream over one socket with read and write deadlines. A read or
// write that reaches its deadline fails with a kTimeout status. The
// read deadline belongs to the one reading thread, the write deadline to the
// holder of the caller's write lock; Close may come from any thread and wakes
// a blocked reader or writer.
class Conn : public ByteStream {
 public:
  void SetReadDeadline(Deadline d) { read_deadline_ = d; }
  void SetWriteDeadline(Deadline d) { write_deadline_ = d; }
  void SetDeadline(Deadline d) {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }
  virtual std::string RemoteAddress() const = 0;  // "host:port" of the peer
  virtual void Close() = 0;

 protected:
  std::atomic<Deadline> read_deadline_{kNoDeadline};
  std::atomic<Deadline> write_deadline_{kNoDeadline};
};

// A connected TCP socket, non-blocking, closed when the object goes.
class TcpConn : public Conn {
 public:
  explicit TcpConn(int fd);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  Result<size_t> Read(char* buf, size_t len) override;
  Result<size_t> Write(const char* buf, size_t len) override;
  std::string RemoteAddress() const override;
  void Close() override;

  int fd() const { return fd_; }
  bool closed() const { return closed_; }
  // Waits until `events` (POLLIN/POLLOUT) are ready on the socket or
  // `deadline` passes (kTimeout), or the connection is closed.
  Status Wait(short events, Deadline deadline) const;

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

// Opens a TCP connection to `address` ("host:port", "[v6]:port") within
// `timeout_seconds`, bound to `local_ip` (any port) when it is not empty.
Result<std::unique_ptr<TcpConn>> TcpConnect(const std::string& address, const std::string& local_ip,
                                            double timeout_seconds);

}  // namespace qv
