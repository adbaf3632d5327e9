// The stream and the TCP layer over plain loopback connections, where the
// test plays the master byte by byte.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "socket_fixture.h"

namespace qv::test {
namespace {

class SocketStreamTest : public SocketTest {
 protected:
  // A connection from the agent's side to a peer socket the test drives.
  void Open(const std::string& local_ip = "") {
    Configure(listener_.address(), 0, "");
    Result<std::unique_ptr<TcpConn>> conn = TcpConnect(listener_.address(), local_ip, 5);
    ASSERT_TRUE(conn.ok()) << conn.status().message();
    conn_ = std::move(*conn);
    peer_ = listener_.Accept();
    ASSERT_GE(peer_, 0);
  }
  ~SocketStreamTest() override {
    if (peer_ >= 0) ::close(peer_);
  }
  void PeerWrite(const std::string& bytes) {
    ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  SilentListener listener_;
  std::unique_ptr<TcpConn> conn_;
  int peer_ = -1;
};

std::string KeepAliveBytes() { return std::string("\x00\x10\x00\x04", 4) + std::string(12, '\0'); }

TEST_F(SocketStreamTest, ConnectsFromTheGivenLocalAddress) {
  Open("127.0.0.2");
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  ASSERT_EQ(::getpeername(peer_, reinterpret_cast<sockaddr*>(&peer), &len), 0);
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text)), "127.0.0.2");
  EXPECT_EQ(MakeSocketStream(std::move(conn_), node_.config.timings)->RemoteAddr(), "127.0.0.1");
}

TEST_F(SocketStreamTest, ConnectErrors) {
  struct Case {
    std::string address, local, error;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(ClosedPort()), "", "Connection refused"},
      {"127.0.0.1", "", "missing port in address"},
      {"127.0.0.1:1", "not-an-ip", "invalid local address [not-an-ip]"},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<TcpConn>> conn = TcpConnect(c.address, c.local, 5);
    ASSERT_FALSE(conn.ok()) << c.address;
    EXPECT_NE(conn.status().message().find(c.error), std::string::npos) << conn.status().message();
  }
}

TEST_F(SocketStreamTest, ReadDeadlineAndCloseFromAnotherThread) {
  Open();
  char byte;
  conn_->SetReadDeadline(After(0.1));
  Result<size_t> n = conn_->Read(&byte, 1);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.status().Is(kTimeout));
  EXPECT_EQ(n.status().message(), "i/o timeout");

  conn_->SetReadDeadline(kNoDeadline);
  std::thread closer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    conn_->Close();
  });
  n = conn_->Read(&byte, 1);  // blocked until the close
  closer.join();
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.status().message(), "use of closed network connection");
}

TEST_F(SocketStreamTest, SilenceIsFifteenPollsThenTimeout) {
  Open();
  auto stream = MakeSocketStream(std::move(conn_), node_.config.timings);
  CountingHeartBeat hb;
  Result<wire::Package> got = stream->Recv(&hb);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.status().Is(kTimeout));
  EXPECT_EQ(hb.calls, 15);
}

TEST_F(SocketStreamTest, HeaderSizeSplitAcrossPollsStaysInStep) {
  Open();
  auto stream = MakeSocketStream(std::move(conn_), node_.config.timings);
  std::string pkg = std::string("\x00\x10\x00\x09\x00\x00\x00\x02", 8) +
                    std::string("\x00\x00\x00\x00\x00\x00\x00\x05", 8) + "{}";
  PeerWrite(pkg.substr(0, 1));
  std::thread rest([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past one poll
    PeerWrite(pkg.substr(1));
  });
  CountingHeartBeat hb;
  Result<wire::Package> got = stream->Recv(&hb);
  rest.join();
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->Op, 9);
  EXPECT_EQ(got->Seq, 5);
  EXPECT_EQ(got->Body, "{}");
  EXPECT_GT(hb.calls, 1);
}

TEST_F(SocketStreamTest, BodyMustFollowWithinReadBodyTime) {
  Timings timings = FastTimings();
  timings.read_body = 0.2;
  Open();
  Configure(listener_.address(), 0, "", timings);
  auto stream = MakeSocketStream(std::move(conn_), node_.config.timings);
  PeerWrite(std::string("\x00\x10\x00\x09\x00\x00\x00\x0a", 8) + std::string(8, '\0') + "abc");
  Result<wire::Package> got = stream->Recv(nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "cann't read body");
}

TEST_F(SocketStreamTest, WriteDeadlineWhenThePeerStopsReading) {
  Timings timings = FastTimings();
  timings.write_deadline = 0.3;
  Open();
  Configure(listener_.address(), 0, "", timings);
  auto stream = MakeSocketStream(std::move(conn_), node_.config.timings);
  Status status = stream->Write(0, 60, std::string(16 << 20, 'w'));  // more than the buffers hold
  EXPECT_TRUE(status.Is(kTimeout)) << status.message();
}

TEST_F(SocketStreamTest, SendWritesOneUncompressedKeepAlive) {
  Open();
  auto stream = MakeSocketStream(std::move(conn_), node_.config.timings, "10.1.2.3:3320");
  EXPECT_EQ(stream->RemoteAddr(), "10.1.2.3");
  ASSERT_TRUE(stream->Send(wire::Package{4, 0, ""}).ok());
  std::string got(16, '\0');
  ASSERT_EQ(::recv(peer_, got.data(), got.size(), MSG_WAITALL), 16);
  EXPECT_EQ(got, KeepAliveBytes());
}

}  // namespace
}  // namespace qv::test
