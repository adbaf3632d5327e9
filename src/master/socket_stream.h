#pragma once
// The framed stream over one open master connection: packages with
// deadlines, one write lock per stream, and the hand-off of RPC packages to
// the connection's RPC dispatcher.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "master/tls.h"
#include "util/mutex.h"
#include "wire/package.h"

namespace qv {

// Called by the receive loop while it waits for a package (every header
// poll). The engine implements it.
class HeartBeat {
 public:
  virtual ~HeartBeat() = default;
  virtual void Trigger() = 0;
};

// The RPC exchanges of one stream. Created on the stream's first need and
// owned by the stream.
class RpcDispatcher {
 public:
  virtual ~RpcDispatcher() = default;
  // A package of ops 29000-29003, on the receiving thread; must not block.
  virtual void Dispatch(const wire::Package& pkg) = 0;
  // Closes every open exchange without telling the peer (the stream closes).
  virtual void CloseAll() = 0;
};

class SocketStream;

// Makes the dispatcher of a new stream. It gets a weak reference so that
// exchanges outliving the connection find it gone instead of dangling.
using RpcDispatcherFactory =
    std::function<std::shared_ptr<RpcDispatcher>(std::weak_ptr<SocketStream> stream)>;

inline bool IsRpcOp(uint16_t op) { return op >= 29000 && op <= 29003; }

// Thread-safety: one thread receives (Recv); any thread may send, set the
// compression switch, ask for the dispatcher or close. Always held by
// shared_ptr (MakeSocketStream).
class SocketStream : public std::enable_shared_from_this<SocketStream> {
 public:
  // `timings` outlive the stream.
  SocketStream(std::unique_ptr<Conn> cn, const Timings& timings, std::string remote_addr,
               RpcDispatcherFactory rpc_factory);
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  // The next package that is not an RPC package. Polls for its first two
  // bytes up to 15 times (Timings.keepalive_poll each, calling `hb` before
  // each poll when given), then reads the rest within Timings.read_body
  // ("cann't read body" on any failure). After 15 silent polls: the
  // kTimeout error.
  Result<wire::Package> Recv(HeartBeat* hb);

  // One package under the write lock and a write deadline of
  // Timings.write_deadline. Send passes no stream ids.
  Status Send(const wire::Package& pkg);
  Status SendMulti(const std::vector<uint32_t>& stream, const wire::Package& pkg);
  Status Write(int64_t seq, uint16_t op, std::string body);

  void SetCompress(bool on) { compress_ = on; }
  const std::string& RemoteAddr() const { return remote_addr_; }

  // The stream's dispatcher, made through the factory on first need; null
  // without a factory (RPC packages are then dropped) or once closed.
  std::shared_ptr<RpcDispatcher> Rpc();

  // Closes every open RPC exchange, then the connection. A blocked Recv or
  // Send returns with an error.
  void Close();

 private:
  Result<wire::HeaderSizeBytes> PollHeaderSize(HeartBeat* hb);

  std::unique_ptr<Conn> cn_;
  const Timings& timings_;
  std::string remote_addr_;
  const RpcDispatcherFactory rpc_factory_;
  std::atomic<bool> compress_{false};
  Mutex write_mutex_;  // held for the whole of one package write
  Mutex rpc_mutex_;
  std::shared_ptr<RpcDispatcher> rpc_ GUARDED_BY(rpc_mutex_);
  bool closed_ GUARDED_BY(rpc_mutex_) = false;
};

// Wraps an open connection. With an empty `remote_addr` the peer's address
// is used; only the host part is kept either way. `timings` outlive the
// stream.
std::shared_ptr<SocketStream> MakeSocketStream(std::unique_ptr<Conn> cn, const Timings& timings,
                                               std::string remote_addr = {},
                                               RpcDispatcherFactory rpc_factory = nullptr);

}  // namespace qv
