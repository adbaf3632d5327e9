#include "agent/tables.h"

#include <initializer_list>

#include "handlers/site_config_handlers.h"
#include "handlers/site_handlers.h"
#include "rpc/hello.h"

namespace qv {
namespace {

Status FirstError(std::initializer_list<Status> results) {
  for (const Status& status : results) {
    if (!status.ok()) return status;
  }
  return {};
}

Status Redirect(Job& job, const msg::Redirect& redirect) { return job.Eng.Redirect(redirect); }

}  // namespace

// In the order the master's protocol lists them; op 70 belongs to the
// registry itself.
Status RegisterOps(Registry& registry) {
  return FirstError({
      registry.On<msg::Redirect>(Redirect),
      registry.On<msg::AddVhost>(AddVhost),
      registry.On<msg::AddConfig>(AddConfig),
      registry.On<msg::AddDomain>(AddDomain),
      registry.On<msg::DelVhost>(DelVhost),
      registry.On<msg::DelDomain>(DelDomain),
      registry.On<msg::DelConfig>(DelConfig),
      registry.On<msg::UpdateVhost>(UpdateVhost),
      registry.On<msg::UpdateVhostRouter>(UpdateVhostRouter),
      registry.On<msg::UpdateDomain>(UpdateDomain),
      registry.On<msg::UpdateLogTime>(UpdateLogTime),
      registry.On<msg::AddPort>(AddPort),
      registry.On<msg::DelPort>(DelPort),
      registry.On<msg::EditPort>(UpdatePort),
      registry.On<msg::UpdateVhostPgidFour>(UpdateVhostPgid),
      registry.On<msg::UpdateVhostAccessLog>(UpdateVhostAccessLog),
      registry.On<msg::AddVhostPort>(AddVhostPort),
      registry.On<msg::DelVhostPort>(DeleteVhostPort),
      registry.On<msg::UpdateVhostPort>(UpdateVhostPort),
      registry.On<msg::CleanUrlCache>(ClearUrlCache),
  });
}

Status RegisterRpcServices(RpcEngine& rpc) {
  return FirstError({
      rpc.RegisterServer("hello", std::make_shared<Hello>()),
  });
}

Status RegisterCommands(Registry&) { return {}; }

}  // namespace qv
