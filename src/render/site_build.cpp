#include "render/site_build.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "render/access_file.h"
#include "render/domain_certs.h"
#include "render/port_build.h"
#include "render/site_plan.h"
#include "render/site_snapshot.h"
#include "store/site_items.h"
#include "util/json.h"
#include "util/log.h"

namespace qv {

const StatusTag ErrorNotReloadTorvel{"not reload torvel"};

namespace {

struct PortValue {
  std::string port;
  static constexpr auto Fields() { return std::tuple{json::Field("Port", &PortValue::port)}; }
};

const char* Bool(bool value) { return value ? "true" : "false"; }

// Go-style host:port split: "host:port" or "[host]:port"; false when the
// text is neither.
bool SplitHostPort(const std::string& text, std::string& host, std::string& port) {
  size_t colon;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    // The bracket must be followed directly by ":". "[::1]:8080" splits into "::1" and "8080",
    // while "[::1]" alone is refused.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    colon = close + 1;
    host = text.substr(1, close - 1);
  } else {
    colon = text.find(':');
    // More than one colon without brackets is refused, so a bare IPv6 address is not cut at its
    // first colon.
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return false;
    host = text.substr(0, colon);
  }
  port = text.substr(colon + 1);
  return port.find_first_of("[]") == std::string::npos;
}

// The host name a domain row binds: one leading "." and then a leading
// "@." removed.
std::string HostName(std::string domain) {
  // The order matters: ".@.a.test" first becomes "@.a.test" and then "a.test". Rows written in
  // these different ways therefore end up under one host name. The size checks keep a lone "." or
  // "@." from becoming empty.
  if (domain.size() > 1 && domain[0] == '.') domain.erase(0, 1);
  if (domain.size() > 2 && domain.starts_with("@.")) domain.erase(0, 2);
  return domain;
}

// A missing, undecodable or empty weight counts as "1".
std::string Weight(const DomainValue& row) {
  if (!row.Private) return "1";
  VhostPortPrivSetting setting;
  if (!json::Decode(*row.Private, setting).ok() || setting.weight.empty()) return "1";
  return setting.weight;
}

void AddBindRow(PlanWriter& writer, const std::string& name) {
  writer.Add(SitePlan::AddRow{{name, kBindRow, ""}});
}

// Extra listeners from the "port" item, then the default ones when the site
// needs listeners of its own.
void PlanBindRows(PlanWriter& writer, const SiteSnapshot& site, bool ssl) {
  std::string ports = getPortValue(site);
  size_t first = ports.find_first_not_of(',');
  size_t last = ports.find_last_not_of(',');
  ports = first == std::string::npos ? "" : ports.substr(first, last - first + 1);
  bool extra = false;
  for (size_t at = 0; !ports.empty() && at <= ports.size();) {
    size_t comma = std::min(ports.find(',', at), ports.size());
    std::string entry = ports.substr(at, comma - at);
    at = comma + 1;
    if (entry == "80" || entry == "80s" || entry == "443" || entry == "443s") continue;
    AddBindRow(writer, "!*:" + entry);
    extra = true;
  }
  if (!extra && !ssl) return;
  if (ssl) AddBindRow(writer, "!*:443s");
  AddBindRow(writer, "!*:80");
}

// The domain rows grouped by host name, in store order within a group.
using HostGroups = std::map<std::string, std::vector<DomainValue>>;

HostGroups GroupByHost(const std::vector<DomainValue>& rows) {
  HostGroups groups;
  for (const DomainValue& row : rows) groups[HostName(row.Domain)].push_back(row);
  return groups;
}

// One host name with the rows of the host names it references with "@".
bool PlanHost(PlanWriter& writer, const SiteSnapshot& site, const std::string& host,
              const std::vector<DomainValue>& group, const HostGroups& groups, bool ssl,
              const std::string& life_time) {
  std::vector<DomainValue> list = group;
  bool at_value = false;
  for (const DomainValue& row : group) {
    if (!row.Value.starts_with("@")) continue;
    auto referenced = groups.find(row.Value.substr(1));
    if (referenced == groups.end()) continue;
    list.insert(list.end(), referenced->second.begin(), referenced->second.end());
    at_value = true;
  }
  // Used as far as it decoded, like the node list below.
  const PublicSetting* pub = site.Public(group.front());
  return PlanOneDomain(writer, site.vhost, host, ssl, life_time, list, pub ? &pub->value : nullptr,
                       at_value, &*site.build.row, site.env);
}

Status PlanHttpSite(PlanWriter& writer, const SiteSnapshot& site) {
  const std::string& vhost = site.vhost;
  const std::string life_time = LifeTime(site);
  bool ssl = isSSL(site);
  Printf("build vhost[%s]serven ssl[%s]\n", vhost, Bool(ssl));
  // Old rows left behind would double the new ones.
  writer.Add(SitePlan::ClearRows{kBindRow});
  if (!site.domains_error.ok()) return site.domains_error;
  HostGroups groups = GroupByHost(site.domains);
  writer.Add(SitePlan::ClearRows{kHostRow});
  bool any_certificate = false;
  for (const auto& [host, group] : groups) {
    bool own = PlanHost(writer, site, host, group, groups, ssl, life_time);
    any_certificate = any_certificate || own;
  }
  PlanBindRows(writer, site, ssl || any_certificate);
  // A refused access-rule file keeps the last good one; the port mappings
  // still follow the store.
  PlanVhostAccess(writer, site);
  return PlanPortMappings(writer, site);
}

// Which build the site gets here, with the lines saying so.
Status PlanBuild(PlanWriter& writer, const SiteSnapshot& site) {
  const std::string& vhost = site.vhost;
  const Result<Vhost>& vh = site.build.row;
  if (!vh.ok()) return vh.status();
  Printf("build vhost [%s]\n", vhost);
  bool four_site = vh->IsFourProtocol();
  bool four_node = site.env.node_kind == NodeKind::kFourLayer;
  switch (BuildKindOf(*vh, site.env.node_kind)) {
    case SiteBuildKind::kPort:
      Printf("build vhost [%s] is four protoco\n", vhost);
      writer.plan().kind = SiteBuildKind::kPort;
      return PlanPortSite(writer, site, *vh, LifeTime(site));
    case SiteBuildKind::kHttp:
      Printf("build vhost [%s] is seven protoco\n", vhost);
      writer.plan().kind = SiteBuildKind::kHttp;
      return PlanHttpSite(writer, site);
    case SiteBuildKind::kNone:
      break;
  }
  Printf("build vhost[%s] the node four[%s] vhost four[%s] not build, skip...\n", vhost,
         Bool(four_node), Bool(four_site));
  return Status::Tagged(ErrorNotReloadTorvel, "not built on this node");
}

}  // namespace

SitePlan PlanSite(const SiteSnapshot& site) {
  SitePlan plan{.vhost = site.vhost};
  {
    PlanWriter writer(plan);
    plan.outcome = PlanBuild(writer, site);
    if (plan.kind == SiteBuildKind::kNone) {
      Printf("build vhost [%s] get protocol err [%s]\n", site.vhost, plan.outcome.message());
    }
  }
  return plan;
}

Status buildVhostProcess::process(Db& db, const std::string& vhost) {
  Stopwatch build;
  SiteSnapshot site = LoadSiteBuild(db, vhost, env_);
  SitePlan plan = PlanSite(site);
  Status status = ApplySitePlan(db, plan, site.env);
  if (env_.node && plan.kind != SiteBuildKind::kNone) {
    env_.node->counters.Observe(Latency::kSiteBuild, build.Seconds());
  }
  return status;
}

bool isSSL(const SiteSnapshot& site) {
  Result<std::span<const ItemRow>> rows = site.Rows("https");
  // A failed read counts the same as having no rows.
  return rows.ok() && !rows->empty();
}

std::string getPortValue(const SiteSnapshot& site) {
  Result<std::string> value = site.Value("port");
  if (!value.ok()) return {};
  PortValue port;
  Status status = json::Decode(*value, port);
  if (!status.ok()) {
    Printf("port value unmarshal error [%s]\n", status.message());
    return {};
  }
  return port.port;
}

VhostRow HostRow(const std::string& domain, const std::string& host, const std::string& host_ext) {
  return {domain, kHostRow, host_ext.empty() ? host : host + ";" + host_ext};
}

namespace {

// "<crt>|<key>" of the host name's own certificate, planned from its public
// setting; empty without one.
std::string CertificatePair(PlanWriter& writer, const RenderEnv& env, const std::string& vhost,
                            const std::string& domain, const VhostPortPubSetting& pub) {
  auto plan = [&](const std::string& value, CertPart part) -> std::string {
    Result<CertFile> file = PlanCertFile(env.node->paths, vhost, domain, value, part);
    if (!file.ok()) {
      Printf("build public ssl failed[%s]", file.status().message());
      return {};
    }
    std::string name = file->content ? file->name : "";
    writer.AddCertificate(std::move(file).value());
    return name;
  };
  std::string crt = plan(pub.sslcsr, CertPart::kCrt);
  std::string key = plan(pub.sslkey, CertPart::kKey);
  return crt.empty() ? "" : crt + "|" + key;
}

}  // namespace

// An upstream name starting with "_" forces the options even for a single origin. IP hashing wins
// over URL hashing. Several origins with IP hashing and no other settings give
// "/ip_hash=1/error_count=1/error_try_time=30".
std::string OptionString(const VhostPortPubSetting& pub, bool several,
                         const std::string& upstream) {
  std::string icp = upstream.starts_with("_") ? "/icp=" + upstream : "";
  if (!several && icp.empty()) return "";
  std::string hash = pub.IsIpHash() ? "/ip_hash=1" : pub.IsUrlHash() ? "/url_hash=1" : "";
  return icp + hash + "/error_count=" + (pub.max_error_count.empty() ? "1" : pub.max_error_count) +
         "/error_try_time=" + (pub.error_try_time.empty() ? "30" : pub.error_try_time);
}

int64_t OriginPort(const std::string& value, int64_t fallback) {
  std::string host, port;
  // A bare IPv6 address does not split and so gets the fallback.
  if (!SplitHostPort(value, host, port)) return fallback;
  int64_t number = 0;
  for (char c : port) {
    // Stops at the first non-digit, so "443s" gives 443; a port without leading digits gives 0.
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    number = number * 10 + (c - '0');
  }
  return number;
}

bool PlanOneDomain(PlanWriter& writer, const std::string& vhost, const std::string& domain,
                   bool site_ssl, const std::string& life_time,
                   const std::vector<DomainValue>& setting, const VhostPortPubSetting* pub,
                   bool at_value, const Vhost* vh, const RenderEnv& env) {
  Printf("\t\tbuild on domain=[%s]\n", domain);
  std::string certificate_pair = pub ? CertificatePair(writer, env, vhost, domain, *pub) : "";
  bool own_certificate = !certificate_pair.empty();
  size_t count = setting.size() - (at_value ? 1 : 0);
  std::string option = OptionString(pub ? *pub : VhostPortPubSetting{}, count >= 2, env.upstream);
  std::string host;
  if (pub && pub->portmap != 0) {
    host = PortMapValue(
        setting, 80, [](const DomainValue& row) { return row.Value; },
        [&](int64_t, const std::vector<DomainValue>& rows) {
          return buildVhSubdir(domain, false, life_time, option, rows, vh, env);
        });
  } else if (count == 1 && setting.front().Value == "127.0.0.127") {
    host = "http://-/";
  } else {
    host = "server://" +
           buildVhSubdir(domain, site_ssl || own_certificate, life_time, option, setting, vh, env);
  }
  writer.Add(SitePlan::AddRow{HostRow(domain, host, certificate_pair)});
  return own_certificate;
}

namespace {

// The port of an origin entry before any "host:port" of the value: a
// four-layer node's "*.<port>" host names forward to the same port.
std::string DefaultPort(const std::string& domain, bool four_node) {
  if (!four_node || !domain.starts_with("*.")) return "80";
  std::string port = domain;
  // Removes each "*.", so "*.8080" and "*.*.8080" both give "8080".
  for (size_t at = port.find("*."); at != std::string::npos; at = port.find("*.")) {
    port.erase(at, 2);
  }
  return port;
}

void Append(std::string& list, const std::string& entry) {
  if (!list.empty()) list += ",";
  list += entry;
}

}  // namespace

// Walks the origins in order and either returns early or collects node entries. The first
// redirect, "$" value or matching router without a local address decides the whole result, and
// entries collected before it are discarded. `proto`, `slash` and `https_list` belong to the whole
// list: one origin can change them for all, since they are applied only after the loop.
std::string NodeSpec(const std::vector<NodeOrigin>& origins, const NodeListParams& params,
                     const RenderEnv& env) {
  std::string proto = params.proto;
  bool https_list = params.https_list;
  bool slash = false;
  std::string http_nodes, https_nodes;
  for (const NodeOrigin& origin : origins) {
    const std::string& value = origin.value;
    std::string address = value;
    std::string port = params.default_port;
    // Skipped before its weight is asked for, so nothing is printed for an origin that makes no
    // entry.
    if (value.size() < 2 || value.starts_with("@")) continue;
    if (value.starts_with("302 ") || value.starts_with("301 ")) return "wwwroot";
    if (value.starts_with("$")) return value;
    size_t colons = std::count(value.begin(), value.end(), ':');
    std::string host, port_text;
    if ((colons == 1 || value.starts_with("[")) && SplitHostPort(value, host, port_text)) {
      address = host;
      port = port_text;
      // Ports containing "s" but not "sp" put a "/" before the list: "443s" does, "443sp" does
      // not.
      if (port.find('s') != std::string::npos && port.find("sp") == std::string::npos) {
        slash = true;
      }
      if (port.find('t') != std::string::npos) proto = "/proto=tcp";
      // An origin that names its port switches the separate HTTPS list off for good, including for
      // origins without a port.
      https_list = false;
    }
    const Vhost* vh = params.vh;
    // The site's own router goes before the lookup by address, but only if the table has its key;
    // otherwise the address decides.
    if (vh && vh->IsCustomNodeRouter() && env.routers && env.routers->Find(*vh->Node_router)) {
      return "$" + *vh->Node_router;
    }
    std::string suffix;
    if (env.routers) {
      // The lookup needs the address without its port, hence after the split. A host name does not
      // parse as an address and finds no router.
      if (std::optional<RouterHit> hit = env.routers->FindRouterByIp(address)) {
        if (hit->router->selfip.empty()) return "$" + hit->key;
        suffix = ":" + hit->router->selfip;
      }
    }
    // Done after the router lookup, which has to see the original loopback address.
    if (address.starts_with("127.0.0.") || address == "::1") address = "0.0.0.0";
    // Entries separate their fields with ":", so an IPv6 address needs brackets to stay one field.
    if (address.find(':') != std::string::npos) address = "[" + address + "]";
    std::string tail = ":" + params.life_time + ":" + origin.weight() + suffix;
    Append(http_nodes, address + ":" + port + tail);
    Append(https_nodes, address + ":443s" + tail);
  }
  std::string spec =
      (slash ? "/" : "") + std::string("nodes=") + http_nodes + proto + params.hostparam;
  if (https_list) spec += "|/nodes=" + https_nodes + proto + params.hostparam;
  return spec;
}

std::string buildVhSubdir(const std::string& domain, bool ssl_src, const std::string& life_time,
                          const std::string& hostparam, const std::vector<DomainValue>& setting,
                          const Vhost* vh, const RenderEnv& env) {
  std::vector<NodeOrigin> origins;
  for (const DomainValue& row : setting) {
    // The callback refers to the row inside `setting` without copying it. This holds because
    // NodeSpec finishes before this function returns.
    origins.push_back({row.Value, [&row] { return Weight(row); }});
  }
  bool four_node = env.node_kind == NodeKind::kFourLayer;
  NodeListParams params{DefaultPort(domain, four_node),
                        four_node ? "/proto=tcp" : "",
                        ssl_src,
                        life_time,
                        hostparam,
                        vh};
  return NodeSpec(origins, params, env);
}

}  // namespace qv
