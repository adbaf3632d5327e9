// The receive loop after a login against master-sim: keep-alive rules, the
// RPC hand-off and concurrent senders on one stream.

#include <algorithm>
#include <thread>

#include "socket_fixture.h"

namespace qv::test {
namespace {

using Json = nlohmann::json;

class SocketRecvTest : public SocketTest {
 protected:
  // Starts master-sim with `scenario` and logs a socket in.
  void LogIn(const std::vector<std::string>& scenario, RpcDispatcherFactory rpc_factory = nullptr) {
    MasterSimOptions options;
    options.scenario = scenario;
    options.skey = Node().Skey;
    options.linger_ms = 3000;
    sim_ = std::make_unique<MasterSim>(options);
    ASSERT_TRUE(sim_->started());
    Configure(sim_->address(), 0, sim_->ca_path());
    socket_ = std::make_unique<Socket>(node_);
    socket_->SetEngineConfig(Node());
    socket_->SetRpcDispatcherFactory(std::move(rpc_factory));
    Result<msg::LoginResult> result = socket_->Connect();
    ASSERT_TRUE(result.ok()) << result.status().message() << "\n" << sim_->Log();
  }

  // Packages the master received with `op`, after the agent closed.
  std::vector<Json> Received(int op) {
    sim_->WaitFor([](const Json& line) { return line["event"] == "closed"; },
                  std::chrono::seconds(10));
    std::vector<Json> found;
    for (const Json& line : sim_->Events("recv")) {
      if (line["op"] == op) found.push_back(line);
    }
    return found;
  }

  std::unique_ptr<MasterSim> sim_;
  std::unique_ptr<Socket> socket_;
};

int Count(const std::string& text, const std::string& word) {
  int n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

TEST_F(SocketRecvTest, SilentMasterGetsOnePingThenIsGivenUp) {
  LogIn({R"({"keepalive": false})", R"({"sleep_ms": 5000})"});
  CountingHeartBeat hb;
  EXPECT_FALSE(socket_->Recv(&hb).has_value());
  EXPECT_EQ(hb.calls, 30);  // two windows of 15 header polls
  EXPECT_EQ(Count(log_.Out(), "##"), 1);
  socket_->Close();
  std::vector<Json> pings = Received(4);
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0]["seq"], 0);
  EXPECT_EQ(pings[0]["body"], "");
}

TEST_F(SocketRecvTest, ClosedConnectionFailsAtOnceAndIsGivenUpOnSecondFailure) {
  LogIn({R"({"close": true})"});
  node_.config.timings.keepalive_poll = 30;  // a time-out would take minutes
  CountingHeartBeat hb;
  EXPECT_FALSE(socket_->Recv(&hb).has_value());
  EXPECT_LE(hb.calls, 2);  // one poll per receive: no time-out involved
  EXPECT_LE(Count(log_.Out(), "##"), 1);
  socket_->Close();
}

TEST_F(SocketRecvTest, KeepAliveIsAnsweredAndOpFiveDropped) {
  // The simulator's own answering of op 4 would bounce the pong back.
  LogIn({R"({"keepalive": false})", R"({"send": {"op": 4, "seq": 0}})",
         R"({"wait_op": 4, "timeout_ms": 5000})", R"({"send": {"op": 5, "seq": 0}})",
         R"({"send": {"op": 9, "seq": 5, "body": {"vhost": "a.example"}}})"});
  std::optional<wire::Package> pkg = socket_->Recv(nullptr);
  ASSERT_TRUE(pkg.has_value());
  EXPECT_EQ(pkg->Op, 9);
  EXPECT_EQ(pkg->Seq, 5);
  EXPECT_EQ(pkg->Body, R"({"vhost":"a.example"})");
  EXPECT_EQ(Count(log_.Out(), "@@"), 1);
  EXPECT_EQ(Count(log_.Out(), "##"), 0);
  socket_->Close();
  std::vector<Json> pongs = Received(4);
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0]["body"], "");
}

TEST_F(SocketRecvTest, ABurstIsReadWholeWithoutWaitingForMoreBytes) {
  // Far more than one read takes in: the packages beyond the socket's last
  // bytes sit decrypted or buffered in the TLS layer, not in the socket.
  constexpr int kBurst = 400;
  std::vector<std::string> scenario = {R"({"keepalive": false})"};
  for (int i = 0; i < kBurst; ++i) {
    scenario.push_back(R"({"send": {"op": 9, "seq": )" + std::to_string(i) +
                       R"(, "body": {"vhost": ")" + std::string(200, 'v') + R"("}}})");
  }
  scenario.push_back(R"({"sleep_ms": 5000})");
  LogIn(scenario);
  for (int i = 0; i < kBurst; ++i) {
    std::optional<wire::Package> pkg = socket_->Recv(nullptr);
    ASSERT_TRUE(pkg.has_value()) << i;
    ASSERT_EQ(pkg->Seq, i);
  }
  EXPECT_EQ(Count(log_.Out(), "##"), 0);
  socket_->Close();
}

// Records what the stream hands over.
struct RecordingDispatcher : RpcDispatcher {
  std::mutex mutex;
  std::vector<std::pair<uint16_t, int64_t>> got;
  int close_all = 0;
  void Dispatch(const wire::Package& pkg) override {
    std::lock_guard lock(mutex);
    got.emplace_back(pkg.Op, pkg.Seq);
  }
  void CloseAll() override {
    std::lock_guard lock(mutex);
    ++close_all;
  }
};

TEST_F(SocketRecvTest, RpcPackagesGoToTheDispatcher) {
  auto dispatcher = std::make_shared<RecordingDispatcher>();
  int made = 0;
  auto factory = [&](std::weak_ptr<SocketStream> stream) {
    ++made;
    EXPECT_FALSE(stream.expired());
    return dispatcher;
  };
  LogIn({R"({"rpc": {"seq": 7, "call": "hello", "args": {}, "data": 0}})", R"({"rpc_close": 7})",
         R"({"send": {"op": 29001, "seq": 8, "body_text": "xyz"}})",
         R"({"send": {"op": 10, "seq": 5, "body": {}}})"},
        factory);
  std::optional<wire::Package> pkg = socket_->Recv(nullptr);
  ASSERT_TRUE(pkg.has_value());
  EXPECT_EQ(pkg->Op, 10);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(dispatcher->got,
            (std::vector<std::pair<uint16_t, int64_t>>{{29000, 7}, {29003, 7}, {29001, 8}}));
  socket_->Close();
  EXPECT_EQ(dispatcher->close_all, 1);
}

TEST_F(SocketRecvTest, RpcPackagesWithoutDispatcherAreDropped) {
  LogIn({R"({"rpc": {"seq": 7, "call": "hello"}})", R"({"send": {"op": 10, "seq": 5}})"});
  std::optional<wire::Package> pkg = socket_->Recv(nullptr);
  ASSERT_TRUE(pkg.has_value());
  EXPECT_EQ(pkg->Op, 10);
  socket_->Close();
}

TEST_F(SocketRecvTest, ConcurrentSendersNeverInterleave) {
  LogIn({R"({"sleep_ms": 300})", R"({"send": {"op": 9, "seq": 5, "body": {}}})"});
  socket_->Stream()->SetCompress(true);
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string body = R"({"t":)" + std::to_string(t) + R"(,"i":)" + std::to_string(i) +
                           R"(,"pad":")" + std::string(50 * i, 'p') + R"("})";
        EXPECT_TRUE(socket_->Send(wire::Package{60, 0, body}).ok());
      }
    });
  }
  std::optional<wire::Package> pkg = socket_->Recv(nullptr);  // reads while others write
  for (std::thread& sender : senders) sender.join();
  ASSERT_TRUE(pkg.has_value());
  EXPECT_EQ(pkg->Op, 9);

  sim_->WaitFor(
      [&](const Json&) {
        std::vector<Json> recv = sim_->Events("recv");
        return std::count_if(recv.begin(), recv.end(),
                             [](const Json& l) { return l["op"] == 60; }) == kThreads * kEach;
      },
      std::chrono::seconds(10));
  socket_->Close();
  std::vector<std::vector<int>> seen(kThreads);
  for (const Json& line : Received(60)) {
    Json body = Json::parse(line["body"].get<std::string>());
    EXPECT_EQ(body["pad"].get<std::string>().size(), 50u * body["i"].get<int>());
    seen[body["t"].get<int>()].push_back(body["i"].get<int>());
  }
  for (int t = 0; t < kThreads; ++t) {
    std::vector<int> want(kEach);
    for (int i = 0; i < kEach; ++i) want[i] = i;
    EXPECT_EQ(seen[t], want) << "sender " << t;
  }
}

}  // namespace
}  // namespace qv::test
