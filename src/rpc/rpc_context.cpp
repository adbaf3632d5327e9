/*
 * Turns plain call functions into services of the RPC engine and carries out the delayed process
 * exit. Registration wraps each function in an adapter that builds a context on its own stack,
 * runs the call and sends the returned reply unless it is marked as none.
 */
#include "rpc/rpc_context.h"

#include <chrono>
#include <thread>
#include <utility>

#include "util/log.h"

namespace qv {
namespace {

constexpr int kRestartStatus = 99;

}  // namespace

void ExitAfter(double delay_seconds, std::function<void()> last, JobHold hold) {
  std::thread([delay_seconds, last = std::move(last), hold = std::move(hold)]() mutable {
    std::this_thread::sleep_for(std::chrono::duration<double>(delay_seconds));
    last();
    hold.release();  // the process ends holding it
    ExitProcess(kRestartStatus);
  }).detach();
}

void RpcContext::Send(Reply reply) const {
  sendRpcResult(rpc_, reply.status, reply.msg, std::move(reply.result));
}

void RpcContext::Close() const {
  if (rpc_) rpc_->Close();
}

Status RegisterCalls(RpcEngine& rpc, std::span<const RpcCallEntry> calls, RpcEnv env) {
  // The adapters own this one copy jointly. A context keeps only a reference to it, so it has to
  // stay alive as long as a service can run.
  auto shared_env = std::make_shared<const RpcEnv>(std::move(env));
  Status first;
  for (const RpcCallEntry& entry : calls) {
    RpcCall call = entry.call;
    Status status = rpc.RegisterServer(
        entry.name, MakeService(
                        [shared_env, call](const RpcArgs& args, const std::shared_ptr<Rpc>& r) {
                          RpcContext ctx(*shared_env, r);
                          Reply reply = call(args, ctx);
                          if (!reply.none) ctx.Send(std::move(reply));
                        },
                        !entry.keep_open));
    if (!status.ok() && first.ok()) first = status;
  }
  return first;
}

}  // namespace qv
