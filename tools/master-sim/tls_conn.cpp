/*
 * Opens the listening socket, loads the server certificate and runs one accepted connection over a
 * non-blocking socket. A connection goes through ReadUpgradeRequest while the bytes are still
 * plain, then Handshake, then Read and Write. Each operation tries the socket first and polls only
 * when it would block, so a deadline limits waiting and not work that can go ahead at once. The
 * TLS calls share RunSsl, which waits against deadline_ and records the outcome in eof_ and
 * failed_; Close reads failed_ to decide whether a closing alert may still be sent.
 */
#include "tls_conn.h"

#include <netdb.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "util/file.h"
#include "util/tcp.h"

namespace qv::sim {
namespace {

constexpr size_t kMaxUpgradeHead = 16384;

// Takes the oldest entry of OpenSSL's per-thread error queue and drops the rest, so that a later
// failure is not reported with a stale text. With an empty queue the cause is a system call, hence
// errno.
std::string SslErrorText() {
  char text[256] = "";
  unsigned long code = ERR_get_error();
  if (code) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return code ? text : ErrnoText(errno);
}

// Waits for `events` on `fd`; a kTimeout error once the deadline has passed.
Status PollFd(int fd, short events, Deadline deadline) {
  for (;;) {
    // Rounded up: with 0.4 ms left a plain cast would give 0 and report the timeout early, while
    // ceil polls for 1 ms. The time is computed again on each pass, so interrupted polls don't
    // extend the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Tested before polling, so a deadline already in the past gives kTimeout even when the
    // descriptor is ready.
    if (left <= 0) return Status::Tagged(kTimeout, "timed out");
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return Status::Error("poll: " + ErrnoText(errno));
  }
}

std::string AddressText(const sockaddr* addr, socklen_t len) {
  char host[NI_MAXHOST] = "", port[NI_MAXSERV] = "";
  ::getnameinfo(addr, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
  return std::string(host) + ":" + port;
}

// "host:port" or "[v6]:port" split into its parts.
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& text) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8443"
  // splits at index 5 into "[::1]" and "8443", and the brackets are then removed because
  // getaddrinfo doesn't accept them.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    return Status::Error("listen address must be host:port, got \"" + text + "\"");
  }
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::pair{host, text.substr(colon + 1)};
}

}  // namespace

Result<std::unique_ptr<TlsContext>> TlsContext::Load(const std::string& cert_path,
                                                     const std::string& key_path) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return Status::Error("TLS context: " + SslErrorText());
  // The owner exists before the files are loaded, so every error return below frees the context.
  std::unique_ptr<TlsContext> owner(new TlsContext(ctx));
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_path.c_str()) != 1) {
    return Status::Error("load certificate " + cert_path + ": " + SslErrorText());
  }
  // The certificate has to be loaded first: the check compares the key with the certificate
  // already in the context.
  if (SSL_CTX_use_PrivateKey_file(ctx, key_path.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return Status::Error("load key " + key_path + ": " + SslErrorText());
  }
  // An agent that drops the socket without close_notify reads as end of stream.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  return owner;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

Result<std::unique_ptr<Listener>> Listener::Open(const std::string& host_port) {
  auto parts = SplitHostPort(host_port);
  if (!parts.ok()) return parts.status();
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(parts->first.c_str(), parts->second.c_str(), &hints, &found)) {
    return Status::Error("listen address " + host_port + ": " + ::gai_strerror(rc));
  }
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  bool ok = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 16) == 0;
  ::freeaddrinfo(found);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // Asks for the address actually bound: with port 0 the system picks a free port, and port() must
  // return that one.
  if (ok) ok = ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0;
  if (!ok) {
    // The error text is built before close, which could overwrite errno.
    Status status = Status::Error("listen on " + host_port + ": " + ErrnoText(errno));
    if (fd >= 0) ::close(fd);
    return status;
  }
  char port[NI_MAXSERV] = "";
  ::getnameinfo(reinterpret_cast<sockaddr*>(&bound), len, nullptr, 0, port, sizeof port,
                NI_NUMERICSERV);
  return std::unique_ptr<Listener>(new Listener(fd, std::stoi(port)));
}

Listener::~Listener() { ::close(fd_); }

Result<int> Listener::Accept(Deadline deadline, std::string* peer) {
  for (;;) {
    if (Status s = PollFd(fd_, POLLIN, deadline); !s.ok()) return s;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      *peer = AddressText(reinterpret_cast<sockaddr*>(&addr), len);
      return fd;
    }
    // These errors mean that the waiting connection vanished or the call was interrupted, so the
    // loop goes back to polling under the same deadline. Any other error ends the wait.
    if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
      return Status::Error("accept: " + ErrnoText(errno));
    }
  }
}

TlsConn::TlsConn(int fd, SSL_CTX* ctx, std::function<void()> before_wait)
    : fd_(fd), ssl_(SSL_new(ctx)), before_wait_(std::move(before_wait)) {
  // SSL_set_fd doesn't make the SSL object owner of the socket; Close closes fd_ itself. If
  // SSL_new failed, ssl_ stays null and the TLS operations return an error.
  if (ssl_) SSL_set_fd(ssl_, fd_);
}

TlsConn::~TlsConn() { Close(); }

// Can be called repeatedly, as the destructor does after an explicit Close: both handles are reset
// once released.
void TlsConn::Close() {
  if (ssl_) {
    // OpenSSL forbids SSL_shutdown after a fatal error, and before the handshake is finished there
    // is no session to close. The result is ignored and the peer's own close_notify is not
    // awaited.
    if (!failed_ && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status TlsConn::Poll(short events, Deadline deadline) {
  if (before_wait_) before_wait_();
  return PollFd(fd_, events, deadline);
}

Status TlsConn::SendPlain(std::string_view text, Deadline deadline) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process. A short write only advances `text`, and the loop sends the rest.
    ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EINTR) {
      if (Status s = Poll(POLLOUT, deadline); !s.ok()) return s;
    } else {
      return Status::Error("send: " + ErrnoText(errno));
    }
  }
  return {};
}

Result<bool> TlsConn::StartsWithGet(Deadline deadline) {
  static constexpr std::string_view kGet = "GET ";
  for (;;) {
    char peek[4];
    // MSG_PEEK leaves the bytes in the socket, so whichever reader comes next, the request loop or
    // the TLS handshake, still sees them from the start.
    ssize_t n = ::recv(fd_, peek, sizeof peek, MSG_PEEK);
    if (n == 0) return Status::Error("peer closed the connection before TLS");
    if (n < 0 && errno != EAGAIN && errno != EINTR)
      return Status::Error("recv: " + ErrnoText(errno));
    if (n > 0) {
      std::string_view start(peek, static_cast<size_t>(n));
      // Decides as early as possible: one byte that is not 'G' already means no upgrade, while
      // "GE" is still a prefix and needs more bytes.
      if (!kGet.starts_with(start)) return false;
      if (start.size() == kGet.size()) return true;
      // Fewer bytes than needed: poll would report them again at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (Status s = Poll(POLLIN, deadline); !s.ok()) {
      return Status::Error("no TLS handshake or upgrade request in time");
    }
  }
}

Result<std::string> TlsConn::ReadUpgradeRequest(Deadline deadline) {
  auto upgrade = StartsWithGet(deadline);
  if (!upgrade.ok()) return upgrade.status();
  if (!*upgrade) return std::string();
  // Byte by byte, so that no TLS byte after the head is taken.
  std::string head;
  while (!head.ends_with("\r\n\r\n") && !head.ends_with("\n\n")) {
    // Checked before each read, so a head without its blank line is refused once it holds 16385
    // bytes.
    if (head.size() > kMaxUpgradeHead) return Status::Error("upgrade request head too long");
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 1) {
      head.push_back(c);
    } else if (n == 0) {
      return Status::Error("peer closed the connection inside the upgrade request");
    } else if (errno != EAGAIN && errno != EINTR) {
      return Status::Error("recv: " + ErrnoText(errno));
    } else if (Status s = Poll(POLLIN, deadline); !s.ok()) {
      return Status::Error("upgrade request head not complete in time");
    }
  }
  if (Status s = SendPlain("HTTP/1.1 101 Switching Protocols\r\n\r\n", deadline); !s.ok()) {
    return s;
  }
  return head;
}

// Repeats `op` until it succeeds, fails or deadline_ passes. `op` returns OpenSSL's result and
// stores its byte count through the pointer. An orderly close by the peer is no error: it sets
// eof_ and returns 0 bytes.
template <class Op>
Result<size_t> TlsConn::RunSsl(const char* what, Op op) {
  if (!ssl_) return Status::Error(std::string(what) + ": connection closed");
  for (;;) {
    size_t n = 0;
    // SSL_get_error also looks at the thread's error queue, so an old entry there would make a
    // mere "want read" look fatal.
    ERR_clear_error();
    int rc = op(&n);
    if (rc == 1) return n;
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_ZERO_RETURN) {
      eof_ = true;
      return size_t{0};
    }
    // The direction comes from OpenSSL and not from the operation: a read may have to wait until
    // the socket is writable, and a write until it is readable.
    short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (!events) {
      failed_ = true;
      return Status::Error(std::string(what) + ": " + SslErrorText());
    }
    // A timeout leaves failed_ unset, since the TLS session itself is still intact.
    if (Status s = Poll(events, deadline_); !s.ok()) return s;
  }
}

Status TlsConn::Handshake(Deadline deadline) {
  deadline_ = deadline;
  auto done = RunSsl("TLS handshake", [&](size_t*) { return SSL_accept(ssl_); });
  if (!done.ok()) return done.status();
  // RunSsl reports a close by the peer as success with 0 bytes, so eof_ has to be tested
  // separately here.
  if (eof_) return Status::Error("TLS handshake: peer closed the connection");
  return {};
}

Result<bool> TlsConn::WaitReadable(Deadline deadline) {
  if (!ssl_) return Status::Error("connection closed");
  // Bytes that OpenSSL has already decrypted are no longer in the socket, so poll alone could wait
  // although data is there.
  if (SSL_pending(ssl_) > 0) return true;
  Status s = Poll(POLLIN, deadline);
  if (s.Is(kTimeout)) return false;
  if (!s.ok()) return s;
  return true;
}

Result<size_t> TlsConn::Read(char* buf, size_t len) {
  return RunSsl("read", [&](size_t* n) { return SSL_read_ex(ssl_, buf, len, n); });
}

Result<size_t> TlsConn::Write(const char* buf, size_t len) {
  // OpenSSL wants an interrupted write repeated with the same arguments; the lambda keeps buf and
  // len fixed across RunSsl's passes.
  return RunSsl("write", [&](size_t* n) { return SSL_write_ex(ssl_, buf, len, n); });
}

}  // namespace qv::sim
