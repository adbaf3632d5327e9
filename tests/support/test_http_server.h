#pragma once
// A recording HTTP server for the client tests: libmicrohttpd on 127.0.0.1
// (plain or TLS) or on a unix socket. It answers each request with the
// canned reply set for its target (or the default one) and keeps what it
// received. SilentServer stands for a server that never answers.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct MHD_Daemon;

namespace qv::test {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct ReceivedPart {
  std::string name, filename, content_type, data;
};

struct ReceivedRequest {
  std::string method;
  std::string target;  // request target exactly as sent (path and query)
  Fields headers;      // names as sent
  std::string body;
  std::vector<ReceivedPart> parts;  // multipart/form-data bodies only
  std::string peer;                 // client IP address ("" over a unix socket)
  // Value of the field named exactly `name`; "" when absent.
  std::string Header(std::string_view name) const;
};

struct CannedReply {
  unsigned code = 200;
  std::string body;
  Fields headers;
  // Above 0: the body (its length declared) goes out one byte every this
  // many milliseconds.
  int trickle_ms = 0;
};

// A test CA and a server certificate for 127.0.0.1 signed by it, made with
// the openssl command in `dir`.
struct TestPki {
  std::string ca_file;
  std::string cert_pem;
  std::string key_pem;
};
TestPki MakeTestPki(const std::string& dir);

class TestHttpServer {
 public:
  // 127.0.0.1 on a free port; TLS when `pki` is given.
  static std::unique_ptr<TestHttpServer> StartTcp(const TestPki* pki = nullptr);
  static std::unique_ptr<TestHttpServer> StartUnix(const std::string& path);
  ~TestHttpServer();

  int port() const { return port_; }
  std::string Url(std::string_view target) const;  // http(s)://127.0.0.1:port + target
  void SetReply(CannedReply reply);                // the default reply
  void SetReply(const std::string& target, CannedReply reply);
  std::vector<ReceivedRequest> Requests() const;

 private:
  TestHttpServer() = default;
  bool Start(unsigned flags, int listen_fd);
  // Stores a finished request and returns the reply to send.
  CannedReply Record(ReceivedRequest request);

  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
  bool tls_ = false;
  std::string cert_, key_;  // must outlive the daemon
  mutable std::mutex mutex_;
  CannedReply reply_;                                  // guarded by mutex_
  std::map<std::string, CannedReply> target_replies_;  // guarded by mutex_
  std::vector<ReceivedRequest> requests_;              // guarded by mutex_

  friend struct ServerCallbacks;
};

// A socket listening on 127.0.0.1 at a free port that never accepts: the
// system completes every connection, takes the request and nothing comes back.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace qv::test
