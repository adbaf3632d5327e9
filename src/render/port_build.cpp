#include "render/port_build.h"

#include <map>

#include "render/site_plan.h"
#include "store/node_tables.h"
#include "store/site_items.h"
#include "util/json.h"
#include "util/log.h"

namespace qv {

namespace {

// The port rows grouped by port, each row an origin at its ip.
std::map<int64_t, std::vector<DomainValue>> OriginsByPort(const std::vector<PortParam>& ports) {
  std::map<int64_t, std::vector<DomainValue>> origins;
  for (const PortParam& port : ports) {
    // All origins of one port share this name, which is why the caller may take it from the first
    // of them.
    std::string host = "*." + std::to_string(port.Port);
    origins[port.Port].push_back(DomainValue{host, port.Ip, std::nullopt, std::nullopt});
  }
  return origins;
}

// Every port row is bound on every product-node address, once per row.
void BindPorts(PlanWriter& writer, const std::string& vhost, const std::vector<PortParam>& ports,
               const std::vector<ProductNode>& nodes) {
  Printf("vhost [%s] build port...\n", vhost);
  // Old rows left behind would double the new ones.
  writer.Add(SitePlan::ClearRows{kBindRow});
  for (const PortParam& port : ports) {
    Printf("vhost [%s] port  [%d]\n", vhost, port.Port);
    for (const ProductNode& node : nodes) {
      std::string bind = fmt::sprintf("!%s:%dt", node.Monitor_ip, port.Port);
      Printf("\t\tbuild bind[%s]\n", bind);
      writer.Add(SitePlan::AddRow{{bind, kBindRow, ""}});
    }
  }
}

std::string MappingWeight(const VhostPort& mapping) {
  // A setting that is absent or does not parse, and one with an empty weight, both count as weight
  // "1".
  std::optional<VhostPortPrivSetting> setting = vhost_ports::ParsePrivateSetting(mapping);
  return setting && !setting->weight.empty() ? setting->weight : "1";
}

}  // namespace

Status PlanPortSite(PlanWriter& writer, const SiteSnapshot& site, const Vhost& vh,
                    const std::string& life_time) {
  const std::string& vhost = site.vhost;
  const SiteBuildRows& rows = site.build;
  Printf("build vhost[%s]four\n", vhost);
  if (rows.pgid_four < 0) {
    Printf("\tthe vhost[%s] product_node_four is empty,not reload torvel\n", vhost);
    return Status::Tagged(ErrorNotReloadTorvel, "no product group");
  }
  if (!rows.product_nodes.ok()) return rows.product_nodes.status();
  Printf("vhost [%s] pgid [%d] pgrows [%d]\n", vhost, rows.pgid_four, rows.product_nodes->size());
  if (!rows.ports.ok()) return rows.ports.status();
  if (rows.ports->empty()) {
    Printf("\tthe port is empty,not reload torvel\n");
    return Status::Tagged(ErrorNotReloadTorvel, "no ports");
  }
  Printf("vhost [%s] port rows [%d]\n", vhost, rows.ports->size());
  // Old rows left behind would double the new ones.
  writer.Add(SitePlan::ClearRows{kHostRow});
  for (const auto& [port, origins] : OriginsByPort(*rows.ports)) {
    // The port rows carry no public setting.
    PlanOneDomain(writer, vhost, origins.front().Domain, false, life_time, origins, nullptr, false,
                  &vh, site.env);
  }
  BindPorts(writer, vhost, *rows.ports, *rows.product_nodes);
  return {};
}

Status fourBuildVhost::build(Db& db, const std::string& vhost, const std::string& life_time) {
  SiteSnapshot site{.vhost = vhost, .env = env_};
  LoadPortRows(db, site);
  SitePlan plan{.vhost = vhost, .kind = SiteBuildKind::kPort};
  {
    PlanWriter writer(plan);
    plan.outcome = PlanPortSite(writer, site, vh_, life_time);
  }
  return ApplySitePlan(db, plan, env_);
}

Status PlanPortMappings(PlanWriter& writer, const SiteSnapshot& site) {
  const std::string& vhost = site.vhost;
  Printf("build vhost [%s] port \n", vhost);
  const Result<std::vector<VhostPort>>& mappings = site.build.mappings;
  if (!mappings.ok()) {
    Printf("build vhost [%s] port list port err [%s] \n", vhost, mappings.status().message());
    return mappings.status();
  }
  std::map<int64_t, std::vector<VhostPort>> by_port;
  for (const VhostPort& mapping : *mappings) by_port[mapping.Port].push_back(mapping);
  for (const auto& [port, setting] : by_port) {
    Result<SitePlan::PortMapping> planned = PlanOnePort(port, *site.build.row, setting, site.env);
    if (!planned.ok()) {
      Printf("build vhost [%s] port [%d] err [%s] \n", vhost, port, planned.status().message());
      return planned.status();
    }
    writer.Add(std::move(planned).value());
  }
  return {};
}

Result<SitePlan::PortMapping> PlanOnePort(int64_t port, const Vhost& vh,
                                          const std::vector<VhostPort>& setting,
                                          const RenderEnv& env) {
  Printf("\t\tbuild on port=[%d] host value [%d]\n", port, setting.size());
  if (setting.empty()) return Status::Errorf("port [%d] has no mappings", port);
  VhostPortPubSetting pub = vhost_ports::ParsePublicSetting(setting.front());
  std::string shown = MaskSecrets(json::Encode(pub));
  Printf("public setting..%s\n", shown);
  Printf("public setting...%s\n", shown);
  std::string option = OptionString(pub, setting.size() > 1, env.upstream);
  std::string host;
  if (pub.portmap != 0) {
    host = PortMapValue(
        setting, port, [](const VhostPort& mapping) { return mapping.Host; },
        [&](int64_t target, const std::vector<VhostPort>& mappings) {
          return buildVhostPortSubdir(target, "0", option, mappings, &vh, env);
        });
  } else if (setting.size() == 1 && setting.front().Host == "127.0.0.127") {
    host = "http://-/";
  } else {
    host = "server://" + buildVhostPortSubdir(port, "0", option, setting, &vh, env);
  }
  return SitePlan::PortMapping{port,
                               {makeVhostInfoPortValue(port, setting.front().Type), kBindRow, ""},
                               HostRow("*." + std::to_string(port), host, "")};
}

Status buildOnePort(Db& db, int64_t port, const Vhost& vh, const std::vector<VhostPort>& setting,
                    const RenderEnv& env) {
  SitePlan plan{.vhost = vh.Name, .kind = SiteBuildKind::kHttp};
  {
    PlanWriter writer(plan);
    Result<SitePlan::PortMapping> planned = PlanOnePort(port, vh, setting, env);
    if (planned.ok()) {
      writer.Add(std::move(planned).value());
    } else {
      plan.outcome = planned.status();
    }
  }
  return ApplySitePlan(db, plan, env);
}

std::string buildVhostPortSubdir(int64_t port, const std::string& life_time,
                                 const std::string& portmap_hostparam,
                                 const std::vector<VhostPort>& val, const Vhost* vhost,
                                 const RenderEnv& env) {
  Printf("port [%d] host value [%d]\n", port, val.size());
  std::vector<NodeOrigin> origins;
  for (const VhostPort& mapping : val) {
    // The callback holds a reference to an element of `val`, which outlives `origins`. Looping by
    // value would leave it dangling.
    origins.push_back({mapping.Host, [&mapping] { return MappingWeight(mapping); }});
  }
  NodeListParams params{std::to_string(port), "/proto=tcp", false, life_time,
                        portmap_hostparam,    vhost};
  return NodeSpec(origins, params, env);
}

std::string makeVhostInfoPortValue(int64_t port, int64_t portType) {
  std::string bind = "!*:" + std::to_string(port);
  if (portType == 0 || portType == 1) return bind + "t";
  if (portType == 3) return bind + "s";
  return bind;
}

}  // namespace qv
