#pragma once
// The RPC channel of one connection for tests: the agent's SocketStream over
// one end of a socketpair with the RPC channel installed, and the master's
// end, where the test writes and reads raw packages. Header-only so that only
// the tests that use it link the master library.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/config.h"
#include "master/rpc.h"
#include "master/tls.h"
#include "util/json.h"

namespace qv::test {

class RpcPair {
  Timings timings_;  // the stream's; first, so that it outlives the stream

 public:
  // Op of the package that ends a Pump; the stream hands it back.
  static constexpr uint16_t kMarkerOp = 5;

  // `registry`: the services the connection's calls are looked up in.
  explicit RpcPair(std::shared_ptr<RpcEngine> registry = std::make_shared<RpcEngine>())
      : engine(std::move(registry)) {
    timings_.keepalive_poll = 0.1;
    timings_.read_body = 5;
    timings_.write_deadline = 5;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair failed";
    }
    stream = MakeSocketStream(std::make_unique<TcpConn>(fds[0]), timings_, "127.0.0.1:3320",
                              RpcChannel(engine));
    master_ = std::make_unique<TcpConn>(fds[1]);
  }
  ~RpcPair() {
    stream->Close();
  }
  RpcPair(const RpcPair&) = delete;
  RpcPair& operator=(const RpcPair&) = delete;

  // --- the master's end ---
  void Send(uint16_t op, int64_t seq, std::string body = {}) {
    master_->SetWriteDeadline(After(5));
    Status status = wire::WritePackage(*master_, wire::Package{op, seq, std::move(body)}, false);
    EXPECT_TRUE(status.ok()) << status.message();
  }
  void Call(int64_t seq, const std::string& call, json::Value args = json::Value::object()) {
    Send(kOpRpcCall, seq, json::Encode(msg::Rpc{call, std::move(args), 0}));
  }
  // The next package the agent sent, within `timeout_seconds`.
  Result<wire::Package> Read(double timeout_seconds = 5) {
    master_->SetReadDeadline(After(timeout_seconds));
    Result<wire::HeaderSizeBytes> size = wire::ReadHeaderSize(*master_);
    if (!size.ok()) return size.status();
    Result<wire::ReceivedPackage> got = wire::ReadPackageWithHeaderSize(*master_, *size);
    if (!got.ok()) return got.status();
    return std::move(got->pkg);
  }

  // Lets the agent's stream receive everything sent so far: sends a marker
  // and runs the stream's receive in a thread until the marker comes back.
  // False if that takes more than 5 seconds (the receiving thread blocked).
  bool Pump() {
    Send(kMarkerOp, 0);
    auto done = std::make_shared<std::promise<Result<wire::Package>>>();
    std::future<Result<wire::Package>> got = done->get_future();
    std::thread receiver([s = stream, done] { done->set_value(s->Recv(nullptr)); });
    if (got.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      receiver.detach();  // stuck in dispatch: leave it, the test has failed
      return false;
    }
    receiver.join();
    Result<wire::Package> pkg = got.get();
    return pkg.ok() && pkg->Op == kMarkerOp;
  }

  std::shared_ptr<RpcEngine> engine;
  std::shared_ptr<SocketStream> stream;

 private:
  std::unique_ptr<TcpConn> master_;
};

}  // namespace qv::test
