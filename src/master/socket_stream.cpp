/*
 * Reads and writes framed packages over one connection and hands RPC packages to a dispatcher made
 * on first need. Recv waits in PollHeaderSize for the size bytes, reads the rest, and loops until
 * it has a package that is not RPC. Sends end in SendMulti under write_mutex_; Close does not take
 * that lock, so it can interrupt a blocked send.
 */
#include "master/socket_stream.h"

namespace qv {
namespace {

constexpr int kHeaderPolls = 15;

std::string HostPart(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    size_t end = address.find(']');
    return end == std::string::npos ? address : address.substr(1, end - 1);
  }
  size_t colon = address.find(':');
  if (colon == std::string::npos || address.find(':', colon + 1) != std::string::npos) {
    return address;  // no port, or a bare IPv6 address
  }
  return address.substr(0, colon);
}

}  // namespace

// The fallback address is read from cn_, as cn is already moved from, so cn_ must stay declared
// before remote_addr_.
SocketStream::SocketStream(std::unique_ptr<Conn> cn, const Timings& timings,
                           std::string remote_addr, RpcDispatcherFactory rpc_factory)
    : cn_(std::move(cn)),
      timings_(timings),
      remote_addr_(HostPart(remote_addr.empty() ? cn_->RemoteAddress() : remote_addr)),
      rpc_factory_(std::move(rpc_factory)) {}

std::shared_ptr<SocketStream> MakeSocketStream(std::unique_ptr<Conn> cn, const Timings& timings,
                                               std::string remote_addr,
                                               RpcDispatcherFactory rpc_factory) {
  return std::make_shared<SocketStream>(std::move(cn), timings, std::move(remote_addr),
                                        std::move(rpc_factory));
}

// The two size bytes may arrive split across polls; what was read is kept so
// the stream never falls out of step on a time-out.
Result<wire::HeaderSizeBytes> SocketStream::PollHeaderSize(HeartBeat* hb) {
  wire::HeaderSizeBytes bytes{};
  size_t have = 0;
  Status status;
  for (int i = 0; i < kHeaderPolls; ++i) {
    if (hb) hb->Trigger();
    cn_->SetReadDeadline(After(timings_.keepalive_poll));
    while (have < bytes.size()) {
      Result<size_t> n =
          cn_->Read(reinterpret_cast<char*>(bytes.data()) + have, bytes.size() - have);
      if (!n.ok()) {
        status = n.status();
        break;
      }
      if (*n == 0) return Status::Error(have == 0 ? "EOF" : "unexpected EOF");
      have += *n;
    }
    if (have == bytes.size()) return bytes;
    if (!status.Is(kTimeout)) return status;
  }
  return status;
}

Result<wire::Package> SocketStream::Recv(HeartBeat* hb) {
  for (;;) {
    Result<wire::HeaderSizeBytes> size = PollHeaderSize(hb);
    if (!size.ok()) return size.status();
    // The last poll's deadline is still set and may be nearly used up, so the body gets its own.
    cn_->SetReadDeadline(After(timings_.read_body));
    Result<wire::ReceivedPackage> got = wire::ReadPackageWithHeaderSize(*cn_, *size);
    if (!got.ok()) return Status::Error("cann't read body");
    if (!IsRpcOp(got->pkg.Op)) return std::move(got->pkg);
    if (std::shared_ptr<RpcDispatcher> rpc = Rpc()) rpc->Dispatch(got->pkg);
  }
}

Status SocketStream::Send(const wire::Package& pkg) { return SendMulti({}, pkg); }

Status SocketStream::SendMulti(const std::vector<uint32_t>& stream, const wire::Package& pkg) {
  // The deadline is set under the lock, so waiting for another writer uses up none of it and a
  // write in progress keeps its own.
  MutexLock lock(write_mutex_);
  cn_->SetWriteDeadline(After(timings_.write_deadline));
  return wire::WritePackage(*cn_, pkg, compress_, stream);
}

Status SocketStream::Write(int64_t seq, uint16_t op, std::string body) {
  return Send(wire::Package{op, seq, std::move(body)});
}

std::shared_ptr<RpcDispatcher> SocketStream::Rpc() {
  {
    MutexLock lock(rpc_mutex_);
    if (rpc_ || closed_) return rpc_;
  }
  if (!rpc_factory_) return nullptr;
  // The factory runs outside the lock, so two threads may each make a dispatcher; the first one
  // stored wins. If Close came in between, the new one is dropped and null is returned.
  std::shared_ptr<RpcDispatcher> made = rpc_factory_(weak_from_this());
  MutexLock lock(rpc_mutex_);
  if (!rpc_ && !closed_) rpc_ = std::move(made);
  return rpc_;
}

void SocketStream::Close() {
  std::shared_ptr<RpcDispatcher> rpc;
  {
    MutexLock lock(rpc_mutex_);
    closed_ = true;
    rpc = std::move(rpc_);
  }
  // rpc_mutex_ is released before CloseAll, so an exchange that calls Rpc meanwhile gets null
  // instead of a deadlock.
  if (rpc) rpc->CloseAll();
  cn_->Close();
}

}  // namespace qv
