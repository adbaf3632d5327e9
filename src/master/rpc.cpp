/*
 * Carries named calls between this side and its peer, many exchanges over one connection, each
 * known by the id in Seq. Dispatch turns a call package into a registered exchange and a detached
 * thread running the service; packages of the other ops go to the exchange found under their id,
 * where they end it or wait in its queue for a reader. Replies go back through SendResult, which
 * also counts the outcome. The exchange map and each exchange have a mutex of their own, and the
 * two are never held together: Register, closeRpc and CloseAll finish with the map before they
 * touch an exchange's state.
 */
#include "master/rpc.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include "util/log.h"

namespace qv {
namespace {

// What a send gives once the connection object itself is gone.
constexpr const char* kConnectionGone = "use of closed network connection";

// A fraction truncated toward zero, if it fits in 64 bits.
int64_t TruncatedOrZero(double value) {
  // 2^63 is exact as a double while the largest int64_t is not, so the upper bound is tested with
  // a strict less-than.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  double whole = std::trunc(value);
  // The negated test also catches NaN, for which both comparisons are false. So -2.7 gives -2,
  // while 1e19 and NaN give 0 instead of reaching a cast that would be undefined.
  if (!(whole >= -kLimit && whole < kLimit)) return 0;
  return static_cast<int64_t>(whole);
}

}  // namespace

// --- RpcArgs -----------------------------------------------------------------

RpcArgs::RpcArgs(json::Value args) {
  // Any other JSON type leaves args_ as the empty object it starts as, so lookups and Set still
  // work on an object.
  if (args.is_object()) args_ = std::move(args);
}

std::string RpcArgs::GetString(const std::string& name) const {
  auto it = args_.find(name);
  if (it == args_.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

int64_t RpcArgs::GetInt(const std::string& name) const {
  auto it = args_.find(name);
  if (it == args_.end()) return 0;
  if (it->is_number_float()) return TruncatedOrZero(it->get<double>());
  // Tested before the general integer case, so that a value above 2^63-1 gives 0 and does not turn
  // negative in a signed read.
  if (it->is_number_unsigned()) {
    uint64_t value = it->get<uint64_t>();
    return value > uint64_t{std::numeric_limits<int64_t>::max()} ? 0 : static_cast<int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return 0;
}

void RpcArgs::Set(const std::string& name, json::Value value) { args_[name] = std::move(value); }

// --- Rpc: replies --------------------------------------------------------------

Rpc::Rpc(int64_t id, std::weak_ptr<RpcService> service, std::weak_ptr<SocketStream> stream)
    : id_(id), service_(std::move(service)), stream_(std::move(stream)) {}

Status Rpc::SendPackage(uint16_t op, std::string body) {
  // The exchange does not own the connection; the locked pointer keeps the stream alive just for
  // this write.
  std::shared_ptr<SocketStream> stream = stream_.lock();
  if (!stream) return Status::Error(kConnectionGone);
  return stream->Write(id_, op, std::move(body));
}

Status Rpc::SendChecked(uint16_t op, std::string body) {
  // IsClosed lets go of the mutex before the write starts, so a slow write does not hold up
  // Deliver or Shut.
  if (IsClosed()) return Status::Error("rpc closed");
  return SendPackage(op, std::move(body));
}

Status Rpc::SendResult(const msg::RpcResult& result) {
  Status sent = SendChecked(kOpRpcResult, json::Encode(result));
  // A reply that went out counts under its status, such as "200", and a failed send as "error".
  // The first count stands, so the Close that follows adds nothing.
  Count(sent.ok() ? std::to_string(result.status) : "error");
  return sent;
}

Status Rpc::SendSuccessMessage(const std::string& msg) {
  return SendResult(msg::RpcResult{kRpcOk, msg, nullptr, 0});
}

Status Rpc::SendSuccessResult(json::Value value) {
  return SendResult(msg::RpcResult{kRpcOk, "success", std::move(value), 0});
}

Status Rpc::SendErrorResult(const std::string& msg) {
  Printf("send rpc error %s\n", msg);
  return SendResult(msg::RpcResult{kRpcError, msg, nullptr, 0});
}

Status Rpc::SendWarningResult(json::Value value) {
  Printf("send rpc warning %s\n", MaskSecrets(json::Encode(value)));
  return SendResult(msg::RpcResult{kRpcWarning, "", std::move(value), 0});
}

void Rpc::Close() {
  Printf("rpc=[%d] close...\n", id_);
  closeRpc(true);
}

// Both ways of closing end here. Only the caller whose Unregister succeeds may send op 29003, so a
// repeated close, a replaced exchange or one dropped by CloseAll stays silent. The close goes
// through SendPackage because SendChecked would refuse it after Shut(true).
void Rpc::closeRpc(bool send_close) {
  Count("error");  // closed before a reply went out
  std::shared_ptr<RpcService> service = service_.lock();
  bool registered = service && service->Unregister(*this);
  Shut(true);
  // Nothing waits for the close; a peer that is gone needs none.
  if (registered && send_close) (void)SendPackage(kOpRpcClose, "");
}

// Has to run before the service thread starts, or an early reply would find no counters and go
// uncounted. Exchanges from NewRpc skip it, so Count does nothing for them.
void Rpc::CountAs(Counters* counters, const std::string& call) {
  MutexLock lock(mutex_);
  counters_ = counters;
  call_ = call;
}

void Rpc::Count(const std::string& status) {
  Counters* counters = nullptr;
  std::string call;
  {
    // The flag is tested and set in one locked step, so two threads cannot both count; the
    // counters are then called without the lock.
    MutexLock lock(mutex_);
    if (counted_ || !counters_) return;
    counted_ = true;
    counters = counters_;
    call = call_;
  }
  counters->CountRpc(call, status);
}

// --- Rpc: the queue --------------------------------------------------------------

bool Rpc::IsClosed() {
  MutexLock lock(mutex_);
  return closed_;
}

void Rpc::Shut(bool mark_closed) {
  {
    // The flags change under the mutex so that a reader between its test and its wait cannot miss
    // the wake-up. All readers are woken, since each has to see the close.
    MutexLock lock(mutex_);
    queue_closed_ = true;
    if (mark_closed) closed_ = true;
  }
  cv_.notify_all();
}

Rpc::Delivery Rpc::Deliver(const wire::Package& pkg) {
  {
    MutexLock lock(mutex_);
    // Tested before the size, so a package that comes after the close is not reported as an
    // overflow. With 32 packages waiting, the next one is refused and the queue stays as it is.
    if (queue_closed_) return Delivery::kClosed;
    if (queue_.size() >= kQueueSize) return Delivery::kFull;
    queue_.push_back(pkg);
  }
  cv_.notify_one();
  return Delivery::kQueued;
}

// Queued packages are handed out even after the queue was closed.
Rpc::Wait Rpc::Pop(double timeout_seconds, wire::Package& pkg) {
  // Fixed once before the loop, so spurious wake-ups do not lengthen the wait.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(timeout_seconds));
  MutexLock lock(mutex_);
  while (queue_.empty() && !queue_closed_) {
    if (timeout_seconds <= 0) {
      cv_.wait(lock);
    } else if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && queue_.empty() &&
               !queue_closed_) {
      return Wait::kTimeout;
    }
  }
  if (queue_.empty()) return Wait::kClosed;
  pkg = std::move(queue_.front());
  queue_.pop_front();
  return Wait::kGot;
}

// --- Rpc: the calling side ---------------------------------------------------------

Status Rpc::Call(const std::string& call, const RpcArgs& args, int64_t data_length) {
  // Only announces the length; the bytes themselves follow through SendData.
  return SendChecked(kOpRpcCall, json::Encode(msg::Rpc{call, args.Args(), data_length}));
}

Status Rpc::SendData(std::string bytes) { return SendChecked(kOpRpcData, std::move(bytes)); }

Result<wire::Package> Rpc::ReadPackage(double timeout_seconds) {
  wire::Package pkg;
  switch (Pop(timeout_seconds, pkg)) {
    case Wait::kGot:
      return pkg;
    case Wait::kTimeout:
      return Status::Error("timeout");
    case Wait::kClosed:
      break;
  }
  return Status::Error("cann't read result");
}

Status Rpc::ReadResult(msg::RpcResult& result, double timeout_seconds) {
  Result<wire::Package> pkg = ReadPackage(timeout_seconds);
  if (!pkg.ok()) return pkg.status();
  // The package has already left the queue, so one with another op is used up by this failed read.
  if (pkg->Op != kOpRpcResult) return Status::Error("response op not exptected");
  return json::Decode(pkg->Body, result);
}

Result<std::string> Rpc::ReadData() {
  wire::Package pkg;
  // Zero means no time limit, so a failure here can only be a closed queue. IsClosed then tells a
  // closed exchange from CloseAll, which leaves closed_ unset.
  if (Pop(0, pkg) != Wait::kGot) return Status::Error(IsClosed() ? "rpc is closed" : "closed");
  if (pkg.Op != kOpRpcData) return Status::Error("response op not exptected");
  return std::move(pkg.Body);
}

// --- registries -----------------------------------------------------------------

Status RpcEngine::RegisterServer(const std::string& call, std::shared_ptr<RpcServer> server) {
  Printf("register server [%s]\n", call);
  MutexLock lock(mutex_);
  if (!servers_.emplace(call, std::move(server)).second) return Status::Error("call is exsit");
  return {};
}

std::shared_ptr<RpcServer> RpcEngine::FindServer(const std::string& call) const {
  MutexLock lock(mutex_);
  auto it = servers_.find(call);
  // The shared pointer keeps the service alive for the caller once the lock is released.
  return it == servers_.end() ? nullptr : it->second;
}

// --- RpcService -----------------------------------------------------------------

RpcService::RpcService(std::weak_ptr<SocketStream> stream,
                       std::shared_ptr<const RpcEngine> registry)
    : stream_(std::move(stream)), registry_(std::move(registry)) {}

std::shared_ptr<RpcServer> RpcService::FindServer(const std::string& call) const {
  return registry_ ? registry_->FindServer(call) : nullptr;
}

void RpcService::Dispatch(const wire::Package& pkg) {
  if (pkg.Op == kOpRpcCall) {
    OnCall(pkg);
  } else {
    OnExchangePackage(pkg);
  }
}

void RpcService::OnCall(const wire::Package& pkg) {
  msg::Rpc call;
  (void)json::Decode(pkg.Body, call);  // what decoded stays; an empty name finds nothing
  // Comes before the lookup so that an unknown call also has an exchange to answer on, and before
  // the thread starts so that data following the call finds its queue.
  std::shared_ptr<Rpc> rpc = Register(pkg.Seq);
  if (registry_) rpc->CountAs(registry_->counters(), call.call);
  std::shared_ptr<RpcServer> server = FindServer(call.call);
  if (!server) {
    Printf("cann't find rpc call=[%s]\n", call.call);
    std::string text = fmt::sprintf("未找到服务[%s],可能节点版本过低,请升级后重试", call.call);
    // The exchange closes next whether or not the peer got the reply.
    (void)rpc->SendResult(msg::RpcResult{kRpcNotFound, text, nullptr, 0});
    rpc->Close();
    return;
  }
  try {
    // The thread holds shared pointers and its own arguments, so it may outlive this RpcService
    // and the connection; its sends then fail through the exchange's weak pointers. The call name
    // is not moved, as the handler below prints it.
    std::thread([server, rpc, args = RpcArgs(std::move(call.args)), data = call.data] {
      server->Call(args, data, rpc);
    }).detach();
  } catch (const std::system_error& e) {
    // Thrown when the system cannot start a thread; the peer then gets a close without a result.
    Printf("start rpc call=[%s] error [%s]\n", call.call, e.what());
    rpc->Close();
  }
}

void RpcService::OnExchangePackage(const wire::Package& pkg) {
  std::shared_ptr<Rpc> rpc = Find(pkg.Seq);
  // Packages still on their way when an exchange closes end up here and are dropped.
  if (!rpc) return;
  if (pkg.Op == kOpRpcClose) {
    // The peer has closed its side already, so no op 29003 goes back.
    rpc->closeRpc(false);
    return;
  }
  if (rpc->Deliver(pkg) == Rpc::Delivery::kFull) {
    Printf("rpc=[%d] queue is full, drop package op[%d]\n", pkg.Seq, pkg.Op);
  }
}

std::shared_ptr<Rpc> RpcService::Register(int64_t id) {
  // Needs a shared_ptr owner for this object. The exchange gets weak pointers only, so the map's
  // ownership of it forms no cycle.
  auto rpc = std::make_shared<Rpc>(id, weak_from_this(), stream_);
  std::shared_ptr<Rpc> replaced;
  {
    MutexLock lock(mutex_);
    // A free id yields a null slot, which leaves `replaced` null.
    std::shared_ptr<Rpc>& slot = rpc_[id];
    replaced = std::move(slot);
    slot = rpc;
  }
  if (replaced) replaced->Shut(true);
  return rpc;
}

std::shared_ptr<Rpc> RpcService::Find(int64_t id) {
  MutexLock lock(mutex_);
  auto it = rpc_.find(id);
  return it == rpc_.end() ? nullptr : it->second;
}

bool RpcService::Unregister(const Rpc& rpc) {
  MutexLock lock(mutex_);
  auto it = rpc_.find(rpc.GetId());
  // Compares the object, not just the id: if id 7 was registered again, the late Close of the
  // older exchange must not remove the newer one.
  if (it == rpc_.end() || it->second.get() != &rpc) return false;
  rpc_.erase(it);
  return true;
}

std::shared_ptr<Rpc> RpcService::NewRpc() {
  int64_t id = 0;
  {
    MutexLock lock(mutex_);
    // Incremented first, so the ids of this side start at 1.
    id = ++rpc_id_;
  }
  return Register(id);
}

void RpcService::CloseAll() {
  std::map<int64_t, std::shared_ptr<Rpc>> open;
  {
    MutexLock lock(mutex_);
    // Emptying the map first makes a later Close find its exchange unregistered and send nothing.
    // Shut(false) then wakes the readers, who can still take what is queued.
    open.swap(rpc_);
  }
  for (auto& [id, rpc] : open) rpc->Shut(false);
}

RpcDispatcherFactory RpcChannel(std::shared_ptr<const RpcEngine> registry) {
  // The captured pointer keeps the registry alive as long as the factory, and all streams share
  // it.
  return [registry](std::weak_ptr<SocketStream> stream) {
    return std::make_shared<RpcService>(std::move(stream), registry);
  };
}

// --- replies of the services -----------------------------------------------------

namespace {

class FunctionService : public RpcServer {
 public:
  FunctionService(RpcBody body, bool close_after)
      : body_(std::move(body)), close_after_(close_after) {}
  // The announced data length is not passed on, so a service that needs it has to implement
  // RpcServer itself.
  void Call(const RpcArgs& args, int64_t, const std::shared_ptr<Rpc>& rpc) override {
    body_(args, rpc);
    if (close_after_ && rpc) rpc->Close();
  }

 private:
  const RpcBody body_;
  const bool close_after_;
};

}  // namespace

std::shared_ptr<RpcServer> MakeService(RpcBody body, bool close_after) {
  return std::make_shared<FunctionService>(std::move(body), close_after);
}

void sendRpcResult(const std::shared_ptr<Rpc>& rpc, int64_t status, const std::string& msg,
                   json::AnyValue result) {
  Printf("send rpc result,status[%d] msg[%s]\n", status, msg);
  if (!rpc) {
    Printf("rpc is null");
    return;
  }
  Status sent = rpc->SendResult(msg::RpcResult{status, msg, std::move(result), 0});
  if (!sent.ok()) Printf("send rpc result error,err[%s]", sent.message());
}

}  // namespace qv
