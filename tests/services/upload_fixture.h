#pragma once
// An initialised node (uid 12, sid 3, nid 7) in an installation tree, and an
// upload service on 127.0.0.1 over TLS that the agent trusts through
// upload_ca_file. Timings are shortened so passes and retries take moments.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/config.h"
#include "node_store.h"
#include "store/settings.h"
#include "test_http_server.h"
#include "test_support.h"

namespace qv::test {

// A loopback port bound but not listening: every connect is refused at once.
class RefusedPort {
 public:
  RefusedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusedPort() { ::close(fd_); }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class UploadFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_dir_ = new ScopedTempDir;
    pki_ = new TestPki(MakeTestPki(pki_dir_->path()));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete pki_dir_;
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InitNodeStore(tree_.node()));
    SetSetting("master_sid", "3");
    SetSetting("master_nid", "7");
    server_ = TestHttpServer::StartTcp(pki_);
    ASSERT_NE(server_, nullptr);
    server_->SetReply({200, "stored", {}});
    Config& config = tree_.node().config;
    config.log_upload_host = "127.0.0.1";
    config.log_upload_port = server_->port();
    config.upload_ca_file = pki_->ca_file;
    config.timings.log_pass_wait = 0.01;
    config.timings.drill_idle = 0.02;
    config.timings.drill_produce = 0.01;
    config.timings.drill_retry = 0.01;
  }

  void SetSetting(const std::string& name, const std::string& value) {
    ASSERT_TRUE(UpdateSetting(tree_.node(), name, value).ok()) << name;
  }
  // The var directory as the agent names it.
  std::string Var() const { return tree_.bin() + "/../var/"; }

  static ScopedTempDir* pki_dir_;
  static TestPki* pki_;
  InstallTree tree_;
  std::unique_ptr<TestHttpServer> server_;
};
inline ScopedTempDir* UploadFixture::pki_dir_ = nullptr;
inline TestPki* UploadFixture::pki_ = nullptr;

}  // namespace qv::test
