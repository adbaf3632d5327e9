/*
 * Provides the loopback peers and the node settings that connection tests run against. Accepts are
 * bounded by poll, so a client that never comes ends in -1 instead of a hang. The recording proxy
 * listens in its constructor and relays one client in its own thread, appending the client's bytes
 * under a mutex. Reading those bytes joins that thread first, so end the connection before asking
 * for them, or the call blocks until the relay's time limit.
 */
#include "socket_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace qv::test {
namespace {

// A listening socket on 127.0.0.1 with a system-chosen port.
int Listen(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The port is still zero here, which makes bind choose a free one; getsockname then writes the
  // chosen port back into `addr`.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
  }
  port = ntohs(addr.sin_port);
  return fd;
}

int AcceptWithin(int listen_fd, int millis) {
  // A timeout and a poll error both give -1. The caller owns the returned descriptor.
  pollfd pfd{listen_fd, POLLIN, 0};
  if (::poll(&pfd, 1, millis) != 1) return -1;
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The members are built before this body runs, so the run directory already exists. LastAddrPath
// points into "bin", which must be there before a file can be written.
SocketTest::SocketTest() { std::filesystem::create_directory(run_dir_.path() + "/bin"); }
SocketTest::~SocketTest() = default;

Timings SocketTest::FastTimings() {
  Timings t;
  t.keepalive_poll = 0.05;
  t.read_body = 2;
  t.write_deadline = 5;
  t.login_deadline = 5;
  t.connect_timeout = 5;
  t.local_addr_retry = 0.01;
  return t;
}

void SocketTest::Configure(const std::string& host, int64_t mode, const std::string& ca_path,
                           const Timings& timings) {
  // Starts from a default Config, so a second call replaces the earlier settings instead of adding
  // to them.
  Config config;
  config.master_host = host;
  config.master_websocket = mode;
  config.master_ca_file = ca_path;
  config.timings = timings;
  node_.config = config;
}

EngineConfig SocketTest::Node() {
  EngineConfig cfg;
  cfg.Uid = 12;
  cfg.Sid = 3;
  cfg.Id = 7;
  cfg.FullSyncSeq = 40;
  cfg.FullSyncOffset = 6;
  cfg.SyncSeq = 5;
  cfg.Type = "cdn";
  cfg.Skey = "node-secret";
  cfg.Version = "4.6.4";
  cfg.Kversion = "3.9.1";
  return cfg;
}

RecordingProxy::RecordingProxy(int upstream_port) : upstream_port_(upstream_port) {
  // Listening before the thread starts means address() is valid once the constructor returns, and
  // a client may connect before Relay accepts.
  listen_fd_ = Listen(port_);
  thread_ = std::thread([this] { Relay(); });
}

RecordingProxy::~RecordingProxy() {
  // ClientBytes may have joined already. The listening socket is closed only after the join,
  // because the thread polls it.
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::string RecordingProxy::ClientBytes() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return client_bytes_;
}

void RecordingProxy::Relay() {
  int client = AcceptWithin(listen_fd_, 10000);
  if (client < 0) return;
  int upstream = ConnectLoopback(upstream_port_);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (upstream >= 0 && std::chrono::steady_clock::now() < end) {
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    // Waking every 100 ms lets a quiet connection notice the 20-second limit.
    if (::poll(fds, 2, 100) <= 0) continue;
    char buf[16384];
    // Any event counts, a hang-up or an error too; the read then returns 0 or less and ends the
    // relay.
    if (fds[0].revents) {
      ssize_t n = ::read(client, buf, sizeof(buf));
      if (n <= 0) break;
      {
        // Recorded before forwarding, so the bytes are kept even if the upstream has gone.
        std::lock_guard lock(mutex_);
        client_bytes_.append(buf, n);
      }
      if (::send(upstream, buf, n, MSG_NOSIGNAL) != n) break;
    }
    if (fds[1].revents) {
      ssize_t n = ::read(upstream, buf, sizeof(buf));
      if (n <= 0 || ::send(client, buf, n, MSG_NOSIGNAL) != n) break;
    }
  }
  if (upstream >= 0) ::close(upstream);
  ::close(client);
}

SilentListener::SilentListener() { fd_ = Listen(port_); }
SilentListener::~SilentListener() { ::close(fd_); }
int SilentListener::Accept() { return AcceptWithin(fd_, 10000); }

int ClosedPort() {
  int port = 0;
  // The system picks a free port, which is released again at once. Connecting to it is refused as
  // long as no other process takes it meanwhile.
  int fd = Listen(port);
  ::close(fd);
  return port;
}

}  // namespace qv::test
