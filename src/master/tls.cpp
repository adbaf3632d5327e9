#include "master/tls.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "util/file.h"
#include "util/mutex.h"

namespace qv {
namespace {

constexpr const char* kClosedText = "use of closed network connection";
constexpr size_t kReadAheadBytes = 64 * 1024;

Status TimeoutError() { return Status::Tagged(wire::kTimeout, "i/o timeout"); }

// Milliseconds left until `deadline` for poll(): -1 for none, 0 when past.
int PollMillis(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Deadline::clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
}

// Waits for `events` on `fd`; ok when ready (an error or hang-up included:
// the next call on the socket reports it).
Status WaitFd(int fd, short events, Deadline deadline) {
  for (;;) {
    int millis = PollMillis(deadline);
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
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

Status SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    return Status::Error("address " + address + ": missing port in address");
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {};
}

// A numeric local address with port 0, for bind().
Result<sockaddr_storage> LocalAddress(const std::string& ip) {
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
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return Status::Error("socket: " + ErrnoText(errno));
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

// A write to a peer that went away must give an error, not end the process.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

Deadline After(double seconds) {
  return Deadline::clock::now() +
         std::chrono::duration_cast<Deadline::duration>(std::chrono::duration<double>(seconds));
}

// --- TcpConn -----------------------------------------------------------------

TcpConn::TcpConn(int fd) : fd_(fd) {}
TcpConn::~TcpConn() { ::close(fd_); }

Status TcpConn::Wait(short events, Deadline deadline) const {
  if (closed_) return Status::Error(kClosedText);
  Status status = WaitFd(fd_, events, deadline);
  if (status.ok() && closed_) return Status::Error(kClosedText);
  return status;
}

Result<size_t> TcpConn::Read(char* buf, size_t len) {
  for (;;) {
    if (closed_) return Status::Error(kClosedText);
    ssize_t n = ::recv(fd_, buf, len, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Status::Error("read: " + ErrnoText(errno));
    Status status = Wait(POLLIN, read_deadline_);
    if (!status.ok()) return status;
  }
}

Result<size_t> TcpConn::Write(const char* buf, size_t len) {
  for (;;) {
    if (closed_) return Status::Error(kClosedText);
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

void TcpConn::Close() {
  // The descriptor stays open until destruction so that a thread still
  // inside poll() never sees it reused.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

Result<std::unique_ptr<TcpConn>> TcpConnect(const std::string& address, const std::string& local_ip,
                                            double timeout_seconds) {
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
    hints.ai_family = local->ss_family;
  }
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) return Status::Error("dial tcp " + address + ": " + ::gai_strerror(rc));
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

// --- TLS ---------------------------------------------------------------------

namespace {

// The first queued OpenSSL error, with the verification result when the
// peer's certificate was refused.
Status SslError(SSL* ssl, int err) {
  if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    return Status::Error(errno != 0 ? "tls: " + ErrnoText(errno) : std::string("tls: EOF"));
  }
  unsigned long code = ERR_get_error();
  std::string text = "tls: ";
  text += code != 0 ? ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "error"
                    : "protocol error";
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  ERR_clear_error();
  return Status::Error(text);
}

class TlsConn : public Conn {
 public:
  TlsConn(std::unique_ptr<TcpConn> tcp, TlsContext context)
      : tcp_(std::move(tcp)), context_(std::move(context)), ssl_(SSL_new(context_.get())) {
    SSL_set_fd(ssl_, tcp_->fd());
    SSL_set_connect_state(ssl_);
  }
  ~TlsConn() override { SSL_free(ssl_); }
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  Result<size_t> Read(char* buf, size_t len) override { return Io(false, buf, len); }
  Result<size_t> Write(const char* buf, size_t len) override {
    return Io(true, const_cast<char*>(buf), len);
  }
  std::string RemoteAddress() const override { return tcp_->RemoteAddress(); }
  void Close() override { tcp_->Close(); }

 private:
  // One read or write. The SSL object is touched only under `mutex_` and
  // only in non-blocking calls; the waits for the socket happen outside it,
  // so a reader waiting for data never holds up a writer.
  Result<size_t> Io(bool write, char* buf, size_t len) {
    for (;;) {
      short want = 0;
      {
        qv::MutexLock lock(mutex_);
        if (tcp_->closed()) return Status::Error(kClosedText);
        if (!broken_.ok()) return broken_;
        size_t n = 0;
        ERR_clear_error();
        int rc = write ? SSL_write_ex(ssl_, buf, len, &n) : SSL_read_ex(ssl_, buf, len, &n);
        if (rc == 1) return n;
        int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_WANT_READ) {
          want = POLLIN;
        } else if (err == SSL_ERROR_WANT_WRITE) {
          want = POLLOUT;
        } else if (err == SSL_ERROR_ZERO_RETURN) {
          return size_t{0};
        } else {
          broken_ = SslError(ssl_, err);
          return broken_;
        }
      }
      Status waited = tcp_->Wait(want, write ? write_deadline_.load() : read_deadline_.load());
      if (!waited.ok()) {
        // A record cut off by a write time-out leaves the TLS stream
        // unusable; later calls fail at once instead of waiting again.
        if (write) {
          qv::MutexLock lock(mutex_);
          broken_ = Status::Error("tls: " + waited.message());
        }
        return waited;
      }
    }
  }

  std::unique_ptr<TcpConn> tcp_;
  TlsContext context_;
  qv::Mutex mutex_;
  SSL* ssl_ GUARDED_BY(mutex_);
  Status broken_ GUARDED_BY(mutex_);  // a failure that ends the connection
};

}  // namespace

Result<TlsContext> NewTlsContext(const std::string& ca_path) {
  Result<std::string> pem = ReadFile(ca_path);
  if (!pem.ok()) return pem.status();
  TlsContext context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context) return Status::Error("tls: cannot create context");
  X509_STORE* store = SSL_CTX_get_cert_store(context.get());
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++count;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (count == 0) return Status::Error("failed to parse root certificate");
  // The configured certificate is the trust anchor even when it is not
  // self-signed; nothing else is trusted.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(context.get()), X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(context.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One read() takes in as many records as have arrived (a full
  // synchronisation sends thousands of small packages). Io reads the SSL
  // object before it waits for the socket, so buffered bytes are never missed.
  SSL_CTX_set_read_ahead(context.get(), 1);
  SSL_CTX_set_default_read_buffer_len(context.get(), kReadAheadBytes);
  return context;
}

std::unique_ptr<Conn> TlsClient(std::unique_ptr<TcpConn> tcp, TlsContext context) {
  IgnoreSigpipe();
  return std::make_unique<TlsConn>(std::move(tcp), std::move(context));
}

}  // namespace qv
