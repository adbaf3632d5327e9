#pragma once
// The network side of the simulated master: a listening socket, the server
// TLS context, and one accepted connection that may start with a plain HTTP
// upgrade request before its TLS handshake.

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "util/status.h"
#include "wire/package.h"

namespace qv::sim {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline After(int64_t ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// Certificate and key of the server side.
class TlsContext {
 public:
  static Result<std::unique_ptr<TlsContext>> Load(const std::string& cert_path,
                                                  const std::string& key_path);
  ~TlsContext();
  SSL_CTX* get() const { return ctx_; }

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

// A TCP listening socket bound to one "host:port" ("[::1]:port" for IPv6).
class Listener {
 public:
  static Result<std::unique_ptr<Listener>> Open(const std::string& host_port);
  ~Listener();
  int port() const { return port_; }
  // Waits for the next connection until `deadline`; returns its non-blocking
  // socket, and its address in `peer`.
  Result<int> Accept(Deadline deadline, std::string* peer);

 private:
  Listener(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
};

// One accepted connection. Reads and writes honour the deadline set with
// set_deadline and fail with kTimeout after it. Not thread-safe: one
// thread owns it.
class TlsConn : public ByteStream {
 public:
  // Takes the socket. `before_wait`, when given, runs each time the
  // connection is about to wait for the peer.
  TlsConn(int fd, SSL_CTX* ctx, std::function<void()> before_wait = {});
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // Before TLS: if the peer's first bytes are "GET ", reads the request head
  // up to the blank line, answers "101 Switching Protocols" and returns the
  // head; returns "" when the peer starts with TLS directly.
  Result<std::string> ReadUpgradeRequest(Deadline deadline);
  Status Handshake(Deadline deadline);
  // True when application bytes can be read; false when the deadline passed.
  Result<bool> WaitReadable(Deadline deadline);
  void set_deadline(Deadline deadline) { deadline_ = deadline; }
  bool eof() const { return eof_; }
  // Sends close_notify (best effort) and closes the socket.
  void Close();

  Result<size_t> Read(char* buf, size_t len) override;
  Result<size_t> Write(const char* buf, size_t len) override;

 private:
  template <class Op>
  Result<size_t> RunSsl(const char* what, Op op);
  Result<bool> StartsWithGet(Deadline deadline);
  Status SendPlain(std::string_view text, Deadline deadline);
  Status Poll(short events, Deadline deadline);

  int fd_;
  SSL* ssl_;
  std::function<void()> before_wait_;
  Deadline deadline_ = Clock::now();
  bool eof_ = false;
  bool failed_ = false;  // a fatal TLS error: no close_notify then
};

}  // namespace qv::sim
