#include "engine/master_con.h"

#include <vector>

#include "core/run_dir.h"
#include "engine/qv_driver.h"
#include "master/rpc.h"
#include "rpc/hello.h"
#include "util/log.h"
#include "webadmin/node_ops.h"

namespace qv {
namespace {

struct OpEntry {
  uint16_t op;
  Handler handler;
};

// In registration order; op 70 is registered by the engine itself.
std::vector<OpEntry> OpTable() {
  return {
      {3, [](Job& job) { return job.Eng.Redirect(*job.Msg.As<msg::Redirect>()); }},
  };
}

struct RpcEntry {
  const char* call;
  std::shared_ptr<RpcServer> server;
};

std::vector<RpcEntry> RpcTable() {
  return {
      {"hello", std::make_shared<Hello>()},
  };
}

struct CommandEntry {
  const char* name;
  std::shared_ptr<Command> command;
};

std::vector<CommandEntry> CommandTable() { return {}; }

DriverHooks NodeHooks() { return {}; }

void ReloadSite(const std::string& vhost, int op, bool is_sdk) {
  bool whole = (op & kRebuildSite) || op == 0;
  if (whole && is_sdk) {
    Status status = ReloadMServer(vhost);
    if (status.ok()) {
      Printf("reload mserver [%s] success\n", vhost);
    } else {
      Printf("reload mserver [%s] err [%s]\n", vhost, status.message());
    }
  } else if (whole) {
    (void)ReloadVh(vhost);
  } else {
    (void)ReloadVhAccess(vhost);
  }
}

}  // namespace

bool DelayVhostTrigger(const std::string& vhost, int op, Engine* engine, bool is_sdk) {
  StdLog("process delay vhost [%s],op [%d]\n", vhost, op);
  if (!engine) {
    ReloadSite(vhost, op, is_sdk);
    return true;
  }
  Result<Db*> db = engine->GetDb();
  return db.ok();
}

MasterCon& GetMasterCon() {
  static MasterCon instance;
  return instance;
}

void MasterCon::InitEngine() {
  engine_ = std::make_unique<Engine>(std::make_unique<QvDriver>(DbPath(), NodeHooks()), "cdn");
  SetEngine(engine_.get());
  for (OpEntry& entry : OpTable()) (void)engine_->Register(entry.op, std::move(entry.handler));
  for (RpcEntry& entry : RpcTable()) (void)RegisterServer(entry.call, std::move(entry.server));
  InstallRpcChannel();
  for (CommandEntry& entry : CommandTable()) {
    (void)engine_->RegisterCommand(entry.name, std::move(entry.command));
  }
  engine_->RegisterDelayTrigger(DelayVhostTrigger);
  (void)GetTorvelInfo();
}

void MasterCon::StartEngine() {
  Printf("engine start..\n");
  engine_->Start();
}

}  // namespace qv
