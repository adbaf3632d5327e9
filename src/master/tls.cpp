#include "master/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "util/file.h"
#include "util/mutex.h"

namespace qv {
namespace {

// One read() takes in as many records as have arrived (a full
// synchronisation sends thousands of small packages).
constexpr long kReadBufferBytes = 64 * 1024;
// One record's plaintext at most: a package's size, header and body are
// copied out of it instead of costing an SSL call each.
constexpr size_t kPlainBytes = 16 * 1024;

// A write to a peer that went away must give an error, not end the process.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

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
    // Records are read through a buffer of their own rather than SSL's read
    // ahead, which moves what is left of its buffer to the front at every
    // record: a copy of up to 64 KiB per small package. Io reads the SSL
    // object before it waits for the socket, so buffered bytes are never
    // missed.
    BIO* buffered = BIO_new(BIO_f_buffer());
    BIO_set_read_buffer_size(buffered, kReadBufferBytes);
    BIO_push(buffered, BIO_new_socket(tcp_->fd(), BIO_NOCLOSE));
    SSL_set_bio(ssl_, buffered, BIO_new_socket(tcp_->fd(), BIO_NOCLOSE));
    SSL_set_connect_state(ssl_);
  }
  ~TlsConn() override { SSL_free(ssl_); }
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // Only the receive loop reads, so the plaintext needs no lock.
  Result<size_t> Read(char* buf, size_t len) override {
    if (plain_at_ == plain_end_) {
      if (!plain_) plain_ = std::make_unique<char[]>(kPlainBytes);
      Result<size_t> n = Io(Step::kRead, plain_.get(), kPlainBytes);
      if (!n.ok() || *n == 0) return n;
      plain_at_ = 0;
      plain_end_ = *n;
    }
    size_t n = std::min(len, plain_end_ - plain_at_);
    std::memcpy(buf, plain_.get() + plain_at_, n);
    plain_at_ += n;
    return n;
  }
  Result<size_t> Write(const char* buf, size_t len) override {
    return Io(Step::kWrite, const_cast<char*>(buf), len);
  }
  Status Handshake() { return Io(Step::kHandshake, nullptr, 0).status(); }
  std::string RemoteAddress() const override { return tcp_->RemoteAddress(); }
  void Close() override { tcp_->Close(); }

 private:
  enum class Step { kRead, kWrite, kHandshake };

  int Call(Step step, char* buf, size_t len, size_t* n) REQUIRES(mutex_) {
    switch (step) {
      case Step::kRead:
        return SSL_read_ex(ssl_, buf, len, n);
      case Step::kWrite:
        return SSL_write_ex(ssl_, buf, len, n);
      case Step::kHandshake:
        return SSL_do_handshake(ssl_);
    }
    return 0;
  }

  // One read, write or handshake. The SSL object is touched only under `mutex_` and
  // only in non-blocking calls; the waits for the socket happen outside it,
  // so a reader waiting for data never holds up a writer.
  Result<size_t> Io(Step step, char* buf, size_t len) {
    const bool write = step == Step::kWrite;
    for (;;) {
      short want = 0;
      {
        qv::MutexLock lock(mutex_);
        if (tcp_->closed()) return ClosedError();
        if (!broken_.ok()) return broken_;
        size_t n = 0;
        ERR_clear_error();
        int rc = Call(step, buf, len, &n);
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
  std::unique_ptr<char[]> plain_;     // read but not yet taken
  size_t plain_at_ = 0;
  size_t plain_end_ = 0;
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
  return context;
}

std::unique_ptr<Conn> TlsClient(std::unique_ptr<TcpConn> tcp, TlsContext context) {
  IgnoreSigpipe();
  return std::make_unique<TlsConn>(std::move(tcp), std::move(context));
}

Status TlsHandshake(std::unique_ptr<TcpConn> tcp, TlsContext context, Deadline deadline) {
  IgnoreSigpipe();
  TlsConn tls(std::move(tcp), std::move(context));
  tls.SetDeadline(deadline);
  return tls.Handshake();
}

}  // namespace qv
