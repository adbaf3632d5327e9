// The RPC channel over a real stream: dispatch of calls to services running
// in their own threads, unknown calls, closes from either side, queues, the
// registries and the argument accessors.

#include "master/rpc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "rpc_pair.h"
#include "test_support.h"

namespace qv::test {
namespace {

// Opened by the test; services wait on it (at most 5 seconds).
class Gate {
 public:
  // Call this once per gate: a second set_value on the same promise throws std::future_error.
  void Open() { promise_.set_value(); }
  // Gives false when the time runs out, so a service whose gate is never opened carries on after 5
  // seconds instead of hanging the run.
  bool Wait() const {
    return future_.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }

 private:
  std::promise<void> promise_;
  // Members are initialised in declaration order, so promise_ has to stay above this one. A
  // shared_future, unlike a plain future, can be waited on by several services.
  std::shared_future<void> future_ = promise_.get_future().share();
};

// A service whose body the test gives; counts the calls that finished.
class TestService : public RpcServer {
 public:
  using Body = std::function<void(const RpcArgs&, const std::shared_ptr<Rpc>&)>;
  explicit TestService(Body body) : body_(std::move(body)) {}

  // The call counts as finished only after the body has returned. Taking the mutex afterwards also
  // makes what the body wrote through its captured pointers visible to a test that has seen
  // WaitFinished succeed, so most bodies need no lock of their own.
  void Call(const RpcArgs& args, int64_t, const std::shared_ptr<Rpc>& rpc) override {
    body_(args, rpc);
    std::lock_guard lock(mutex_);
    ++finished_;
    cv_.notify_all();
  }
  // True once `n` calls have finished, within 5 seconds.
  bool WaitFinished(int n = 1) {
    // The count is never reset, so `n` is a total since the service was made: WaitFinished(1)
    // followed by WaitFinished(2) waits for one further call.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return finished_ >= n; });
  }

 private:
  Body body_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int finished_ = 0;
};

class RpcChannelTest : public ::testing::Test {
 protected:
  // Use this before pumping in the matching call. Registering a name twice in one test fails here,
  // since a registry refuses the second service.
  std::shared_ptr<TestService> Serve(const std::string& call, TestService::Body body) {
    auto service = std::make_shared<TestService>(std::move(body));
    EXPECT_TRUE(pair_.engine->RegisterServer(call, service).ok());
    return service;
  }

  // The next package from the agent; fails the test unless it is `op`/`seq`.
  wire::Package Expect(uint16_t op, int64_t seq) {
    // A failed read is reported with ADD_FAILURE because an ASSERT cannot leave a function that
    // returns a value. The caller then gets an empty package and its own checks go on.
    Result<wire::Package> pkg = pair_.Read();
    if (!pkg.ok()) {
      ADD_FAILURE() << "no package: " << pkg.status().message();
      return {};
    }
    EXPECT_EQ(pkg->Op, op);
    EXPECT_EQ(pkg->Seq, seq);
    return *pkg;
  }
  void ExpectNothingSent() {
    // Waits 0.3 seconds for a package. The message dereferences `pkg` only when the expectation
    // fails, which is just when a package is there.
    Result<wire::Package> pkg = pair_.Read(0.3);
    EXPECT_FALSE(pkg.ok()) << "unexpected op " << pkg->Op << " seq " << pkg->Seq;
  }

  // Declared before the pair so that it is destroyed after it, and output written while the pair
  // shuts down is still captured.
  CaptureLog log_;
  RpcPair pair_;
};

TEST_F(RpcChannelTest, CallRunsInItsOwnThreadAndRepliesUnderItsSeq) {
  auto gate = std::make_shared<Gate>();
  auto service = Serve("hello", [gate](const RpcArgs& args, const std::shared_ptr<Rpc>& rpc) {
    gate->Wait();
    sendRpcResult(rpc, kRpcFailed, "can`t get db " + args.GetString("who"));
  });
  pair_.Call(7, "hello", {{"who", "me"}});
  // The receive returns while the service is still waiting: it never waited.
  ASSERT_TRUE(pair_.Pump());
  gate->Open();
  wire::Package reply = Expect(kOpRpcResult, 7);
  // sendRpcResult puts an empty string in "result", where the Send... methods without a value put
  // null.
  EXPECT_EQ(reply.Body, R"({"status":10,"msg":"can`t get db me","result":"","data":0})");
  // The reply can arrive before the service's Call has returned, so wait for the end before
  // looking at the log.
  EXPECT_TRUE(service->WaitFinished());
  EXPECT_NE(log_.Out().find("send rpc result,status[10] msg[can`t get db me]\n"),
            std::string::npos);
}

TEST_F(RpcChannelTest, UnknownCallGets400AndIsClosed) {
  struct Case {
    std::string body;
    std::string name;
  };
  // A wrong type elsewhere does not lose the name: "args":7 still reports "x<y". Without a usable
  // name, as in {"call":5}, the reply and the log show empty brackets. The "<" must come back
  // unchanged.
  const Case cases[] = {
      {R"({"call":"nosuch","args":{},"data":0})", "nosuch"},
      {R"({"call":"x<y","args":7})", "x<y"},
      {R"({"call":"half","data":"x"})", "half"},  // what decoded before the error stays
      {"not json", ""},
      {R"({"call":5})", ""},
  };
  // The cases run as 21 to 25. Captured output piles up over the loop, and a number of its own
  // ties each close line to its case.
  int64_t seq = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    pair_.Send(kOpRpcCall, ++seq, c.body);
    ASSERT_TRUE(pair_.Pump());
    msg::RpcResult result;
    ASSERT_TRUE(json::Decode(Expect(kOpRpcResult, seq).Body, result).ok());
    EXPECT_EQ(result.status, 400);
    EXPECT_EQ(result.msg, "未找到服务[" + c.name + "],可能节点版本过低,请升级后重试");
    EXPECT_TRUE(result.result.value().is_null());
    // The result has to leave before the close, as Expect takes packages in the order they were
    // sent.
    EXPECT_EQ(Expect(kOpRpcClose, seq).Body, "");
    EXPECT_NE(log_.Out().find("cann't find rpc call=[" + c.name + "]\n"), std::string::npos);
    EXPECT_NE(log_.Out().find(fmt::format("rpc=[{}] close...\n", seq)), std::string::npos);
  }
}

// The service is held at the gate until the close has been pumped in, so its reply is certain to
// come after it. The outcome is handed back through a shared string and compared only once the
// call has finished.
TEST_F(RpcChannelTest, CloseFromMasterMakesLateReplyFail) {
  auto gate = std::make_shared<Gate>();
  auto outcome = std::make_shared<std::string>();
  auto service = Serve("slow", [gate, outcome](const RpcArgs&, const std::shared_ptr<Rpc>& rpc) {
    gate->Wait();
    Status sent = rpc->SendSuccessMessage("late");
    *outcome = sent.ok() ? "sent" : sent.message();
    rpc->Close();  // already closed: the master hears nothing more
  });
  pair_.Call(11, "slow");
  pair_.Send(kOpRpcClose, 11);
  pair_.Send(kOpRpcData, 11, "after close");  // no longer open: dropped
  ASSERT_TRUE(pair_.Pump());
  gate->Open();
  ASSERT_TRUE(service->WaitFinished());
  EXPECT_EQ(*outcome, "rpc closed");
  ExpectNothingSent();
}

// None of these numbers ever had a call. Unlike an unknown call, which is answered with 400 and a
// close, such packages get neither a reply nor a log line.
TEST_F(RpcChannelTest, PackagesForUnknownExchangesAreDroppedSilently) {
  pair_.Send(kOpRpcData, 99, "data");
  pair_.Send(kOpRpcResult, 98, R"({"status":200})");
  pair_.Send(kOpRpcClose, 97);
  ASSERT_TRUE(pair_.Pump());
  EXPECT_EQ(log_.Out(), "");
  ExpectNothingSent();
}

TEST_F(RpcChannelTest, FullQueueDropsWithoutBlockingTheReceiver) {
  auto gate = std::make_shared<Gate>();
  auto bodies = std::make_shared<std::vector<std::string>>();
  auto last = std::make_shared<std::string>();
  // Capturing by copy gives the service thread its own share of the gate and the vectors, so they
  // outlive the test body if an ASSERT leaves it early.
  auto service = Serve("reader", [=](const RpcArgs&, const std::shared_ptr<Rpc>& rpc) {
    gate->Wait();
    for (;;) {
      // Once the queue is drained, 0.2 seconds without a package gives the "timeout" that ends the
      // loop.
      Result<wire::Package> pkg = rpc->ReadPackage(0.2);
      if (!pkg.ok()) {
        *last = pkg.status().message();
        return;
      }
      bodies->push_back(pkg->Body);
    }
  });
  pair_.Call(12, "reader");
  // Eight more than the queue holds. Bodies "0" up to kQueueSize - 1 stay in order and the last
  // eight are dropped, so it is the newest packages that go.
  constexpr int kSent = Rpc::kQueueSize + 8;
  for (int i = 0; i < kSent; ++i) pair_.Send(kOpRpcData, 12, std::to_string(i));
  ASSERT_TRUE(pair_.Pump());
  // Opening the gate before the pump would let the reader empty the queue while it fills, and then
  // nothing need be dropped.
  gate->Open();
  ASSERT_TRUE(service->WaitFinished());
  ASSERT_EQ(bodies->size(), Rpc::kQueueSize);
  for (size_t i = 0; i < bodies->size(); ++i) EXPECT_EQ((*bodies)[i], std::to_string(i));
  EXPECT_EQ(*last, "timeout");
  EXPECT_NE(log_.Out().find("rpc=[12] queue is full, drop package op[29001]\n"), std::string::npos);
}

// Each way an exchange ends, seen by a service blocked in a read without
// limit and by its reply afterwards.
TEST(RpcCloseTest, ClosingWakesReadersWithTheirTexts) {
  CaptureLog log;
  struct Case {
    bool stream_closes;  // else the master closes the exchange
    bool read_data;      // else ReadPackage
    std::string read_error;
    std::string reply_error;
  };
  // ReadPackage gives the same text whoever closes, while ReadData tells a closed stream
  // ("closed") from a closed exchange ("rpc is closed"). The reply's text depends only on which
  // side closed.
  const Case cases[] = {
      {true, false, "cann't read result", "use of closed network connection"},
      {true, true, "closed", "use of closed network connection"},
      {false, false, "cann't read result", "rpc closed"},
      {false, true, "rpc is closed", "rpc closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.stream_closes << c.read_data);
    // Each case needs a new pair: a closed stream cannot serve the next case, and "wait" can be
    // registered only once per engine.
    RpcPair pair;
    auto seen = std::make_shared<std::pair<std::string, std::string>>();
    auto closed = std::make_shared<Gate>();  // the reply waits for the close to finish
    // The capture copies the case itself, not the loop's reference, so the service thread does not
    // depend on the loop variable.
    auto service =
        std::make_shared<TestService>([=](const RpcArgs&, const std::shared_ptr<Rpc>& rpc) {
          Status read = c.read_data ? rpc->ReadData().status() : rpc->ReadPackage(0).status();
          seen->first = read.message();
          closed->Wait();
          seen->second = rpc->SendSuccessMessage("too late").message();
        });
    ASSERT_TRUE(pair.engine->RegisterServer("wait", service).ok());
    pair.Call(3, "wait");
    ASSERT_TRUE(pair.Pump());
    if (c.stream_closes) {
      // Closing the local stream acts directly, whereas the master's close is a package and takes
      // effect only when it is pumped in.
      pair.stream->Close();
    } else {
      pair.Send(kOpRpcClose, 3);
      ASSERT_TRUE(pair.Pump());
    }
    closed->Open();
    ASSERT_TRUE(service->WaitFinished());
    EXPECT_EQ(seen->first, c.read_error);
    EXPECT_EQ(seen->second, c.reply_error);
  }
}

// Call n=1 waits at the gate while call n=2 arrives under the same id 5, replies and closes. Only
// then is the first let go, and its reply must fail although nobody closed it explicitly.
TEST_F(RpcChannelTest, NewCallUnderAnOpenIdReplacesTheOldExchange) {
  auto gate = std::make_shared<Gate>();
  auto outcomes = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  auto service = Serve("twice", [=](const RpcArgs& args, const std::shared_ptr<Rpc>& rpc) {
    if (args.GetInt("n") == 1) gate->Wait();
    Status sent = rpc->SendSuccessMessage("n" + std::to_string(args.GetInt("n")));
    // Both calls run in threads of their own and push into one vector, hence the lock.
    std::lock_guard lock(*mutex);
    outcomes->push_back(sent.ok() ? "sent" : sent.message());
    rpc->Close();
  });
  pair_.Call(5, "twice", {{"n", 1}});
  ASSERT_TRUE(pair_.Pump());
  pair_.Call(5, "twice", {{"n", 2}});
  ASSERT_TRUE(pair_.Pump());
  // The first call to finish is n=2, because n=1 is still held. This fixes the order of the
  // outcomes: "sent", then "rpc closed".
  ASSERT_TRUE(service->WaitFinished(1));
  gate->Open();
  ASSERT_TRUE(service->WaitFinished(2));
  EXPECT_EQ(*outcomes, (std::vector<std::string>{"sent", "rpc closed"}));
  msg::RpcResult result;
  ASSERT_TRUE(json::Decode(Expect(kOpRpcResult, 5).Body, result).ok());
  EXPECT_EQ(result.msg, "n2");
  Expect(kOpRpcClose, 5);
  ExpectNothingSent();  // the replaced exchange closes without a word
}

TEST_F(RpcChannelTest, ReplyHelpersSendTheirStatuses) {
  // One exchange may carry several results; it stays open until Close. All four come from one
  // thread, so they arrive in the order of the calls.
  auto service = Serve("replies", [](const RpcArgs&, const std::shared_ptr<Rpc>& rpc) {
    EXPECT_TRUE(rpc->SendSuccessMessage("fine").ok());
    EXPECT_TRUE(rpc->SendSuccessResult(json::Value{{"a", 1}}).ok());
    EXPECT_TRUE(rpc->SendErrorResult("broke").ok());
    EXPECT_TRUE(rpc->SendWarningResult(json::Value{{"skey", "k"}}).ok());
    rpc->Close();
  });
  pair_.Call(8, "replies");
  ASSERT_TRUE(pair_.Pump());
  // The log lines checked below are complete only after the service has finished.
  ASSERT_TRUE(service->WaitFinished());
  const char* want[] = {
      R"({"status":200,"msg":"fine","result":null,"data":0})",
      R"({"status":200,"msg":"success","result":{"a":1},"data":0})",
      R"({"status":500,"msg":"broke","result":null,"data":0})",
      R"({"status":502,"msg":"","result":{"skey":"k"},"data":0})",
  };
  for (const char* body : want) EXPECT_EQ(Expect(kOpRpcResult, 8).Body, body);
  Expect(kOpRpcClose, 8);
  EXPECT_NE(log_.Out().find("send rpc error broke\n"), std::string::npos);
  EXPECT_NE(log_.Out().find("send rpc warning "), std::string::npos);
  // The reply itself carries the key in full, as the last wanted body shows; only the logged form
  // hides it.
  EXPECT_EQ(log_.Out().find("\"k\""), std::string::npos);  // the key is masked
}

TEST_F(RpcChannelTest, SendRpcResultWithoutExchangeSendsNothing) {
  sendRpcResult(nullptr, kRpcOk, "ok");
  // The status line is logged before the null check, and the second text has no newline. The
  // comparison is exact, so any further output fails the test.
  EXPECT_EQ(log_.Out(), "send rpc result,status[200] msg[ok]\nrpc is null");
}

TEST_F(RpcChannelTest, CallingSideSendsCallsAndReadsResults) {
  // The cast gives null if the stream holds another kind of service, and the test stops there.
  auto service = std::dynamic_pointer_cast<RpcService>(pair_.stream->Rpc());
  ASSERT_TRUE(service);
  // Ids count up from 1. The test works with the second exchange, so the 2 expected in each
  // package must come from the exchange's own id.
  std::shared_ptr<Rpc> first = service->NewRpc();
  std::shared_ptr<Rpc> rpc = service->NewRpc();
  EXPECT_EQ(first->GetId(), 1);
  ASSERT_EQ(rpc->GetId(), 2);

  RpcArgs args;
  args.Set("name", "a.example");
  // The third argument travels as "data" in the call's body.
  ASSERT_TRUE(rpc->Call("purge", args, 3).ok());
  ASSERT_TRUE(rpc->SendData("abc").ok());
  EXPECT_EQ(Expect(kOpRpcCall, 2).Body, R"({"call":"purge","args":{"name":"a.example"},"data":3})");
  EXPECT_EQ(Expect(kOpRpcData, 2).Body, "abc");

  msg::RpcResult result;
  EXPECT_EQ(rpc->ReadResult(result, 0.05).message(), "timeout");
  // Three packages queue up: data, result, result. A read of the wrong kind fails but still uses
  // up its package, so the first ReadResult takes the data, the second gets "done", and ReadData
  // then fails on the last result.
  pair_.Send(kOpRpcData, 2, "xyz");
  pair_.Send(kOpRpcResult, 2, R"({"status":200,"msg":"done","result":[1]})");
  pair_.Send(kOpRpcResult, 2, R"({"status":200})");
  ASSERT_TRUE(pair_.Pump());
  EXPECT_EQ(rpc->ReadResult(result, 1).message(), "response op not exptected");  // the data
  ASSERT_TRUE(rpc->ReadResult(result, 1).ok());
  EXPECT_TRUE(result.Success());
  EXPECT_EQ(result.msg, "done");
  EXPECT_EQ(rpc->ReadData().status().message(), "response op not exptected");  // a result

  rpc->Close();
  Expect(kOpRpcClose, 2);
  EXPECT_EQ(rpc->SendData("more").message(), "rpc closed");
  EXPECT_EQ(rpc->Call("purge", args, 0).message(), "rpc closed");
}

TEST(RpcArgsTest, GetIntAndGetString) {
  Result<json::Value> parsed =
      json::Parse(R"({"num":5,"text":"5","up":5.9,"down":-5.9,"bool":true,"obj":{"a":1},)"
                  R"("huge":1e300,"neg":-7,"max":18446744073709551615})");
  ASSERT_TRUE(parsed.ok());
  RpcArgs args(*parsed);
  struct Case {
    const char* name;
    int64_t want_int;
    const char* want_string;
  };
  // Numbers are cut towards zero, 5.9 to 5 and -5.9 to -5. Text and booleans are not converted,
  // and a value beyond int64_t, such as 1e300 or 18446744073709551615, gives 0. GetString gives
  // text only for a JSON string.
  const Case cases[] = {
      {"num", 5, ""}, {"text", 0, "5"}, {"up", 5, ""},   {"down", -5, ""}, {"bool", 0, ""},
      {"obj", 0, ""}, {"huge", 0, ""},  {"neg", -7, ""}, {"max", 0, ""},   {"missing", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(args.GetInt(c.name), c.want_int) << c.name;
    EXPECT_EQ(args.GetString(c.name), c.want_string) << c.name;
  }
  // Set replaces the old value together with its type, so the number 5 is gone and GetInt falls
  // back to 0.
  args.Set("num", "six");
  EXPECT_EQ(args.GetString("num"), "six");
  EXPECT_EQ(args.GetInt("num"), 0);
  EXPECT_EQ(RpcArgs(json::Value(5)).GetInt("num"), 0);  // not an object: no arguments
}

TEST(RpcRegistryTest, FirstRegistrationStaysAndEachConnectionUsesItsRegistry) {
  CaptureLog log;
  // These bodies never run; the test only compares which service a lookup returns.
  auto none = [](const RpcArgs&, const std::shared_ptr<Rpc>&) {};
  auto first = std::make_shared<TestService>(none);
  auto second = std::make_shared<TestService>(none);
  auto registry = std::make_shared<RpcEngine>();
  ASSERT_TRUE(registry->RegisterServer("rpc_test_dup", first).ok());
  EXPECT_EQ(registry->RegisterServer("rpc_test_dup", second).message(), "call is exsit");
  // The line is logged for the refused registration as well, so it does not show that the service
  // was accepted.
  EXPECT_EQ(log.Out(), "register server [rpc_test_dup]\nregister server [rpc_test_dup]\n");

  auto other = std::make_shared<RpcEngine>();
  ASSERT_TRUE(other->RegisterServer("rpc_test_dup", second).ok());
  // The stream pointers are empty because a lookup needs only the registry. With no registry at
  // all it finds nothing.
  auto service = std::make_shared<RpcService>(std::weak_ptr<SocketStream>(), registry);
  auto other_service = std::make_shared<RpcService>(std::weak_ptr<SocketStream>(), other);
  auto without = std::make_shared<RpcService>(std::weak_ptr<SocketStream>(), nullptr);
  EXPECT_EQ(service->FindServer("rpc_test_dup"), first);
  EXPECT_EQ(other_service->FindServer("rpc_test_dup"), second);
  EXPECT_EQ(service->FindServer("rpc_test_none"), nullptr);
  EXPECT_EQ(without->FindServer("rpc_test_dup"), nullptr);
}

}  // namespace
}  // namespace qv::test
