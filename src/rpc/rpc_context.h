#pragma once
// The one form of a remote call:
//
//   Reply F(const RpcArgs& args, RpcContext& ctx);
//
// The registered adapter runs F in the call's own thread, sends the reply it
// returns and closes the exchange (unless its entry keeps the exchange open).
// A call that answers before its work ends, or answers more than once, sends
// through the context and returns Reply::None().

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "engine/engine.h"
#include "master/rpc.h"
#include "util/json.h"
#include "util/status.h"

namespace qv {

class PreloadTasks;
class AutoUpdater;

// One reply to the master: status 200 on success, 10 on failure unless a
// call says otherwise; "result" is the empty string unless given.
struct Reply {
  int64_t status = kRpcOk;
  std::string msg;
  json::AnyValue result = "";
  bool none = false;  // nothing to send: the call answered already, or never does

  static Reply None() {
    Reply reply;
    reply.none = true;
    return reply;
  }
};

// Ends the process with kExitRestart after `delay_seconds`, running `last`
// first, from a background task. `hold` (the engine's job lock, or none) is
// kept until the exit. The agent gives it; tests give their own.
using ExitScheduler =
    std::function<void(double delay_seconds, std::function<void()> last, JobHold hold)>;

// The parts of the node the calls reach besides their arguments. They
// outlive the services; a part a call needs must be given (tests give only
// what their calls use).
struct RpcEnv {
  Node* node = nullptr;
  Engine* engine = nullptr;
  std::shared_ptr<PreloadTasks> preload;
  std::shared_ptr<AutoUpdater> updater;
  ExitScheduler exit;
};

// What one call may use: the node's parts and its own exchange. Lives for
// the call, on the call's thread.
class RpcContext {
 public:
  RpcContext(const RpcEnv& env, std::shared_ptr<Rpc> rpc) : env_(env), rpc_(std::move(rpc)) {}

  Node& node() const { return *env_.node; }
  Engine& engine() const { return *env_.engine; }
  PreloadTasks& preload() const { return *env_.preload; }
  AutoUpdater& updater() const { return *env_.updater; }

  // Sends `reply` now (as the adapter would send a returned one).
  void Send(Reply reply) const;
  // Closes the exchange now; closing again is harmless.
  void Close() const;
  // Schedules the end of the process (see ExitScheduler).
  void ScheduleExit(double delay_seconds, std::function<void()> last, JobHold hold) const {
    env_.exit(delay_seconds, std::move(last), std::move(hold));
  }

 private:
  const RpcEnv& env_;
  const std::shared_ptr<Rpc> rpc_;
};

using RpcCall = Reply (*)(const RpcArgs& args, RpcContext& ctx);

struct RpcCallEntry {
  const char* name;
  RpcCall call;
  bool keep_open = false;  // the adapter leaves the exchange open after the call
};

// Registers every entry under its name, with `env` for their contexts. A
// name already taken keeps its first service; every other entry is still
// registered, and the first failure is returned.
Status RegisterCalls(RpcEngine& rpc, std::span<const RpcCallEntry> calls, RpcEnv env);

}  // namespace qv
