// The exchange with the local site-reload service.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/config.h"
#include "test_support.h"
#include "webadmin/node_ops.h"

namespace qv {
namespace {

// Accepts one connection on a free loopback port, records the request and
// answers; its configuration points the site-reload service at it.
class FakeMServer {
 public:
  explicit FakeMServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    config_.site_reload_address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    if (listening_) thread_ = std::thread([this] { Serve(); });
  }
  ~FakeMServer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool listening() const { return listening_; }
  const Config& config() const { return config_; }
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void Serve() {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) != 1) return;
    int conn = ::accept(fd_, nullptr, nullptr);
    char buf[256];
    pollfd in{conn, POLLIN, 0};
    if (::poll(&in, 1, 5000) == 1) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n > 0) request_.assign(buf, static_cast<size_t>(n));
    }
    ::send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    ::close(conn);
  }

  std::string reply_;
  Config config_;
  int fd_ = -1;
  bool listening_ = false;
  std::string request_;
  std::thread thread_;
};

TEST(ReloadMServerTest, RepliesAndTheirOutcome) {
  struct Case {
    const char* reply;
    const char* error;  // empty: success
    const char* printed;
  } cases[] = {
      {"200 3", "", "reload mserver [site1] code [200] count [3]\n"},
      {"200 3\n", "", "reload mserver [site1] code [200] count [3]\n"},
      // Only line feeds are trimmed: "3\r" is no number.
      {"200 3\r\n", "",
       "intval err parsing \"3\r\": invalid syntax\nreload mserver [site1] code [200] count [0]\n"},
      {"500 1", "reload mserver err code [500]", "reload mserver [site1] code [500] count [1]\n"},
      {"ok", "reload mserver err [ok]", ""},
  };
  for (const Case& c : cases) {
    FakeMServer server(c.reply);
    ASSERT_TRUE(server.listening());
    test::CaptureLog log;
    Status status = ReloadMServer(server.config(), "site1");
    EXPECT_EQ(status.message(), c.error) << c.reply;
    EXPECT_EQ(log.Out(), c.printed) << c.reply;
    EXPECT_EQ(server.request(), "reload site1\r\n");
  }
}

// A socket bound to a free loopback port; the configuration points the
// site-reload service at it.
int BindService(Config& config) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  config.site_reload_address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  return fd;
}

TEST(ReloadMServerTest, NoServiceIsAnError) {
  // A bound socket that does not listen refuses connections.
  Config config;
  int fd = BindService(config);
  Status status = ReloadMServer(config, "site1");
  ::close(fd);
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find(config.site_reload_address), std::string::npos)
      << status.message();
}

// A service that takes the connection and never answers costs one
// exchange's limit, not the engine's thread.
TEST(ReloadMServerTest, ASilentServiceCostsTheExchangeLimit) {
  Config config;
  config.timings.admin_exchange = 0.5;
  int fd = BindService(config);
  ASSERT_EQ(::listen(fd, 4), 0);  // the kernel accepts; nobody reads or answers
  auto start = std::chrono::steady_clock::now();
  Status status = ReloadMServer(config, "site1");
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_FALSE(status.ok());
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace qv
