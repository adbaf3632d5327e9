/*
 * Writes the listen ports of sites as pairs of rows: a host row with the node specification for a
 * name such as "*.8080", and a bind row that opens the port. A four-layer site goes through
 * fourBuildVhost::build, which replaces its host rows and then its bind rows. An HTTP site goes
 * through BuildVhostPort and buildOnePort, which only add rows and rely on an earlier clearing.
 * Both paths group the stored rows by port first, and stop at the first error with its status.
 */
#include "render/port_build.h"

#include <map>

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
Status BindPorts(Db& db, const std::string& vhost, const std::vector<PortParam>& ports,
                 const std::vector<ProductNode>& nodes) {
  Printf("vhost [%s] build port...\n", vhost);
  // Old rows left behind would double the new ones.
  if (Status cleared = vhost_infos::DelByVhostAndType(db, vhost, kBindRow); !cleared.ok())
    return cleared;
  for (const PortParam& port : ports) {
    Printf("vhost [%s] port  [%d]\n", vhost, port.Port);
    for (const ProductNode& node : nodes) {
      std::string bind = fmt::sprintf("!%s:%dt", node.Monitor_ip, port.Port);
      Printf("\t\tbuild bind[%s]\n", bind);
      Status status = vhost_infos::AddRow(db, vhost, bind, kBindRow, "", 0);
      if (!status.ok()) return status;
    }
  }
  return {};
}

std::string MappingWeight(const VhostPort& mapping) {
  // A setting that is absent or does not parse, and one with an empty weight, both count as weight
  // "1".
  std::optional<VhostPortPrivSetting> setting = vhost_ports::ParsePrivateSetting(mapping);
  return setting && !setting->weight.empty() ? setting->weight : "1";
}

}  // namespace

Status fourBuildVhost::build(Db& db, const std::string& vhost, const std::string& life_time) {
  Printf("build vhost[%s]four\n", vhost);
  // The lookups and checks down to the port rows come before the first delete, so a return from
  // any of them leaves the site's rows untouched. Keep new checks above the delete.
  int64_t pgid = vhosts::GetPgidfourByVhost(db, vhost);
  if (pgid < 0) {
    Printf("\tthe vhost[%s] product_node_four is empty,not reload torvel\n", vhost);
    return Status::Tagged(ErrorNotReloadTorvel, "no product group");
  }
  Result<std::vector<ProductNode>> nodes =
      product_nodes::GetListByMasterIdAndPgid(db, env_.node->settings.Int("master_nid"), pgid);
  if (!nodes.ok()) return nodes.status();
  Printf("vhost [%s] pgid [%d] pgrows [%d]\n", vhost, pgid, nodes->size());
  Result<std::vector<PortParam>> ports = ports::GetListByVhost(db, vhost);
  if (!ports.ok()) return ports.status();
  if (ports->empty()) {
    Printf("\tthe port is empty,not reload torvel\n");
    return Status::Tagged(ErrorNotReloadTorvel, "no ports");
  }
  Printf("vhost [%s] port rows [%d]\n", vhost, ports->size());
  // Old rows left behind would double the new ones.
  if (Status cleared = vhost_infos::DelByVhostAndType(db, vhost, kHostRow); !cleared.ok())
    return cleared;
  for (const auto& [port, origins] : OriginsByPort(*ports)) {
    // The port rows carry no public setting.
    Result<bool> built = buildOneDomain(db, vhost, origins.front().Domain, false, life_time,
                                        origins, nullptr, false, &vh_, env_);
    if (!built.ok()) return built.status();
  }
  // Bind rows come last: a port is not bound anew before its host row has been built.
  return BindPorts(db, vhost, *ports, *nodes);
}

Status BuildVhostPort(Db& db, const Vhost& vh, const RenderEnv& env) {
  const std::string& vhost = vh.Name;
  Printf("build vhost [%s] port \n", vhost);
  Result<std::vector<VhostPort>> mappings = vhost_ports::ListVhostPort(db, vhost);
  if (!mappings.ok()) {
    Printf("build vhost [%s] port list port err [%s] \n", vhost, mappings.status().message());
    return mappings.status();
  }
  // The map puts the mappings of one port together and walks the ports in ascending order. Inside
  // a group the stored order is kept, and that matters because the first mapping decides the
  // public setting and the listener type.
  std::map<int64_t, std::vector<VhostPort>> by_port;
  for (const VhostPort& mapping : *mappings) by_port[mapping.Port].push_back(mapping);
  for (const auto& [port, setting] : by_port) {
    Status status = buildOnePort(db, port, vh, setting, env);
    if (!status.ok()) {
      Printf("build vhost [%s] port [%d] err [%s] \n", vhost, port, status.message());
      // Rows added for earlier ports are not taken back here.
      return status;
    }
  }
  return {};
}

Status buildOnePort(Db& db, int64_t port, const Vhost& vh, const std::vector<VhostPort>& setting,
                    const RenderEnv& env) {
  Printf("\t\tbuild on port=[%d] host value [%d]\n", port, setting.size());
  if (setting.empty()) return Status::Errorf("port [%d] has no mappings", port);
  VhostPortPubSetting pub = vhost_ports::ParsePublicSetting(setting.front());
  // The setting can hold secrets, so it is masked before it reaches the log.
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
  return buildVhostPortHostValue(db, vh.Name, port, setting.front().Type, host, "");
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

Status buildVhostPortHostValue(Db& db, const std::string& vhost, int64_t port, int64_t portType,
                               const std::string& subdir, const std::string& host_ext) {
  // The bind row goes first; if it fails, no host row is written for the port.
  Status status =
      vhost_infos::AddRow(db, vhost, makeVhostInfoPortValue(port, portType), kBindRow, "", 0);
  if (!status.ok()) return status;
  return buildDomainHostValue(db, vhost, "*." + std::to_string(port), subdir, host_ext);
}

std::string makeVhostInfoPortValue(int64_t port, int64_t portType) {
  std::string bind = "!*:" + std::to_string(port);
  if (portType == 0 || portType == 1) return bind + "t";
  if (portType == 3) return bind + "s";
  return bind;
}

}  // namespace qv
