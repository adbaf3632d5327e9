#pragma once
// The RPC channel over the master connection: named calls from the master
// (op 29000), data (29001), results (29002) and closes (29003), all carrying
// the exchange id in Seq. Each connection has one RpcService holding its open
// exchanges; each call runs its service in a new detached thread, which
// replies on its Rpc exchange.
//
// Start-up: register every service in an RpcEngine, then give the socket
// RpcChannel(registry) so that every new stream gets its RpcService.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/counters.h"
#include "master/records.h"
#include "master/socket_stream.h"
#include "util/json.h"
#include "util/mutex.h"
#include "util/status.h"

namespace qv {

inline constexpr uint16_t kOpRpcCall = 29000;
inline constexpr uint16_t kOpRpcData = 29001;
inline constexpr uint16_t kOpRpcResult = 29002;
inline constexpr uint16_t kOpRpcClose = 29003;

// Reply statuses. Services reply kRpcOk on success and kRpcFailed on failure
// unless they say otherwise.
inline constexpr int64_t kRpcOk = 200;
inline constexpr int64_t kRpcFailed = 10;
inline constexpr int64_t kRpcNotFound = 400;
inline constexpr int64_t kRpcError = 500;
inline constexpr int64_t kRpcWarning = 502;

// The arguments of one call: names to JSON values as the master sent them.
class RpcArgs {
 public:
  RpcArgs() = default;
  explicit RpcArgs(json::Value args);  // anything but an object reads as empty

  // The value if it is a string, else "".
  std::string GetString(const std::string& name) const;
  // A fraction truncated toward zero, an integer as it is; anything else
  // (text, missing, out of the 64-bit range) 0.
  int64_t GetInt(const std::string& name) const;
  void Set(const std::string& name, json::Value value);
  const json::Value& Args() const { return args_; }

 private:
  json::Value args_ = json::Value::object();
};

class RpcService;

// One exchange. Shared by the connection's RpcService (while it is open) and
// the thread running its service; all methods are thread-safe.
class Rpc {
 public:
  static constexpr size_t kQueueSize = 32;

  Rpc(int64_t id, std::weak_ptr<RpcService> service, std::weak_ptr<SocketStream> stream);
  Rpc(const Rpc&) = delete;
  Rpc& operator=(const Rpc&) = delete;

  int64_t GetId() const { return id_; }

  // --- the answering side ---
  // Op 29002 with `result`; "rpc closed" once the exchange is closed, the
  // stream's send error once the connection is gone.
  Status SendResult(const msg::RpcResult& result);
  Status SendSuccessMessage(const std::string& msg);
  Status SendSuccessResult(json::Value value);
  Status SendErrorResult(const std::string& msg);
  Status SendWarningResult(json::Value value);
  // Closes the exchange and tells the peer (op 29003) if it was still open.
  void Close();

  // --- the calling side ---
  Status Call(const std::string& call, const RpcArgs& args, int64_t data_length);
  Status SendData(std::string bytes);
  // The next package of the exchange, waiting at most `timeout_seconds` when
  // above 0 ("timeout"), else without limit; "cann't read result" once the
  // exchange is closed and its queue empty.
  Result<wire::Package> ReadPackage(double timeout_seconds);
  // The next package, which must be a result, decoded into `result`.
  Status ReadResult(msg::RpcResult& result, double timeout_seconds);
  // The body of the next package, which must be data. "rpc is closed" when
  // the exchange was closed, "closed" when the connection was.
  Result<std::string> ReadData();

 private:
  friend class RpcService;
  enum class Delivery { kQueued, kFull, kClosed };
  enum class Wait { kGot, kTimeout, kClosed };

  Delivery Deliver(const wire::Package& pkg);
  Wait Pop(double timeout_seconds, wire::Package& pkg);
  // Closes the queue; `mark_closed` also refuses every later send.
  void Shut(bool mark_closed);
  bool IsClosed();
  // Unregisters, closes and, when it was registered and `send_close` is
  // set, sends op 29003. A second close does nothing more.
  void closeRpc(bool send_close);
  // Makes this the answering side of the call `call`, whose reply is
  // counted in `counters` (none when null).
  void CountAs(Counters* counters, const std::string& call);
  // Counts the call once, with the first status given.
  void Count(const std::string& status);
  Status SendChecked(uint16_t op, std::string body);
  Status SendPackage(uint16_t op, std::string body);

  const int64_t id_;
  const std::weak_ptr<RpcService> service_;
  const std::weak_ptr<SocketStream> stream_;
  Mutex mutex_;
  CondVar cv_;
  std::deque<wire::Package> queue_ GUARDED_BY(mutex_);
  bool queue_closed_ GUARDED_BY(mutex_) = false;
  bool closed_ GUARDED_BY(mutex_) = false;
  Counters* counters_ GUARDED_BY(mutex_) = nullptr;
  std::string call_ GUARDED_BY(mutex_);
  bool counted_ GUARDED_BY(mutex_) = false;
};

// A service the master calls by name. Call runs in a thread of its own and
// replies on `rpc` (with sendRpcResult); `data_length` is the length of extra
// data the caller announced.
class RpcServer {
 public:
  virtual ~RpcServer() = default;
  virtual void Call(const RpcArgs& args, int64_t data_length, const std::shared_ptr<Rpc>& rpc) = 0;
};

using RpcBody = std::function<void(const RpcArgs& args, const std::shared_ptr<Rpc>& rpc)>;
// A service made of a function. With `close_after` the exchange is closed
// once the function returns, whatever path it took (closing twice is
// harmless, so the function may close earlier).
std::shared_ptr<RpcServer> MakeService(RpcBody body, bool close_after = true);

// Services by call name. Thread-safe.
class RpcEngine {
 public:
  // Replies to the calls are counted in `counters`, when given, which
  // outlive the engine.
  explicit RpcEngine(Counters* counters = nullptr) : counters_(counters) {}
  Counters* counters() const { return counters_; }

  // Prints "register server [%s]\n"; "call is exsit" when the name is
  // taken, and the first service stays.
  Status RegisterServer(const std::string& call, std::shared_ptr<RpcServer> server);
  std::shared_ptr<RpcServer> FindServer(const std::string& call) const;

 private:
  Counters* const counters_;
  mutable Mutex mutex_;
  std::map<std::string, std::shared_ptr<RpcServer>> servers_ GUARDED_BY(mutex_);
};

// The open exchanges of one connection. Always held by shared_ptr.
class RpcService : public RpcDispatcher, public std::enable_shared_from_this<RpcService> {
 public:
  // Calls are looked up in `registry` (none found when it is null).
  RpcService(std::weak_ptr<SocketStream> stream, std::shared_ptr<const RpcEngine> registry);

  // On the receiving thread; never waits for a service or a full queue.
  void Dispatch(const wire::Package& pkg) override;
  // Closes every queue and forgets every exchange; sends nothing.
  void CloseAll() override;

  std::shared_ptr<RpcServer> FindServer(const std::string& call) const;
  // Opens an exchange of this side under the next id.
  std::shared_ptr<Rpc> NewRpc();

 private:
  friend class Rpc;

  void OnCall(const wire::Package& pkg);
  void OnExchangePackage(const wire::Package& pkg);
  // Registers a new exchange under `id`; one already there is closed
  // without telling the peer, so its late reply cannot pass for the new one.
  std::shared_ptr<Rpc> Register(int64_t id);
  std::shared_ptr<Rpc> Find(int64_t id);
  // Removes `rpc` if it is the exchange registered under its id.
  bool Unregister(const Rpc& rpc);

  const std::weak_ptr<SocketStream> stream_;
  const std::shared_ptr<const RpcEngine> registry_;
  Mutex mutex_;
  int64_t rpc_id_ GUARDED_BY(mutex_) = 0;
  std::map<int64_t, std::shared_ptr<Rpc>> rpc_ GUARDED_BY(mutex_);
};

// The dispatcher factory that gives every new stream an RpcService of its
// own over `registry`.
RpcDispatcherFactory RpcChannel(std::shared_ptr<const RpcEngine> registry);

// A service's reply: prints "send rpc result,status[%d] msg[%s]\n" and sends
// the result with data 0 ("rpc is null" and nothing sent without `rpc`). A
// send failure is printed and not reported further.
void sendRpcResult(const std::shared_ptr<Rpc>& rpc, int64_t status, const std::string& msg,
                   json::AnyValue result = "");

}  // namespace qv
