#include "render/site_build.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "render/access_file.h"
#include "render/domain_certs.h"
#include "store/settings.h"
#include "store/site_items.h"
#include "util/json.h"
#include "util/log.h"

namespace qv {

const StatusTag ErrorNotReloadTorvel{"not reload torvel"};

namespace {

constexpr int64_t kHostRow = 0;
constexpr int64_t kBindRow = 7;
constexpr int64_t kFourLayerNode = 2;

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
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    colon = close + 1;
    host = text.substr(1, close - 1);
  } else {
    colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return false;
    host = text.substr(0, colon);
  }
  port = text.substr(colon + 1);
  return port.find_first_of("[]") == std::string::npos;
}

// The host name a domain row binds: one leading "." and then a leading
// "@." removed.
std::string HostName(std::string domain) {
  if (domain.size() > 1 && domain[0] == '.') domain.erase(0, 1);
  if (domain.size() > 2 && domain.starts_with("@.")) domain.erase(0, 2);
  return domain;
}

std::string Weight(const DomainValue& row) {
  if (!row.Private) return "1";
  VhostPortPrivSetting setting;
  if (!json::Decode(*row.Private, setting).ok() || setting.weight.empty()) return "1";
  return setting.weight;
}

// The origin port of a value for the port-mapping groups: the leading
// digits of its port, 80 without one.
int64_t OriginPort(const std::string& value) {
  std::string host, port;
  if (!SplitHostPort(value, host, port)) return 80;
  int64_t number = 0;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    number = number * 10 + (c - '0');
  }
  return number;
}

Status AddBindRow(Db& db, const std::string& vhost, const std::string& name) {
  return vhost_infos::AddRow(db, vhost, name, kBindRow, "", 0);
}

// Extra listeners from the "port" item, then the default ones when the site
// needs listeners of its own.
Status BuildBindRows(Db& db, const std::string& vhost, bool ssl) {
  std::string ports = getPortValue(db, vhost);
  size_t first = ports.find_first_not_of(',');
  size_t last = ports.find_last_not_of(',');
  ports = first == std::string::npos ? "" : ports.substr(first, last - first + 1);
  bool extra = false;
  for (size_t at = 0; !ports.empty() && at <= ports.size();) {
    size_t comma = std::min(ports.find(',', at), ports.size());
    std::string entry = ports.substr(at, comma - at);
    at = comma + 1;
    if (entry == "80" || entry == "80s" || entry == "443" || entry == "443s") continue;
    Status status = AddBindRow(db, vhost, "!*:" + entry);
    if (!status.ok()) return status;
    extra = true;
  }
  if (!extra && !ssl) return {};
  if (ssl) {
    Status status = AddBindRow(db, vhost, "!*:443s");
    if (!status.ok()) return status;
  }
  return AddBindRow(db, vhost, "!*:80");
}

// The domain rows grouped by host name, in store order within a group.
using HostGroups = std::map<std::string, std::vector<DomainValue>>;

HostGroups GroupByHost(const std::vector<DomainValue>& rows) {
  HostGroups groups;
  for (const DomainValue& row : rows) groups[HostName(row.Domain)].push_back(row);
  return groups;
}

class servenBuildVhost final : public buildVhostInterface {
 public:
  servenBuildVhost(Vhost vh, const SiteBuildEnv& env) : vh_(std::move(vh)), env_(env) {}

  Status build(Db& db, const std::string& vhost, const std::string& life_time) override {
    bool ssl = isSSL(db, vhost);
    Printf("build vhost[%s]serven ssl[%s]\n", vhost, Bool(ssl));
    (void)vhost_infos::DelByVhostAndType(db, vhost, kBindRow);
    Result<std::vector<DomainValue>> rows = domains::GetByVhost(db, vhost);
    if (!rows.ok()) return rows.status();
    HostGroups groups = GroupByHost(*rows);
    (void)vhost_infos::DelByVhostAndType(db, vhost, kHostRow);
    bool any_certificate = false;
    for (const auto& [host, group] : groups) {
      Result<bool> own = BuildHost(db, vhost, host, group, groups, ssl, life_time);
      if (!own.ok()) return own.status();
      any_certificate = any_certificate || *own;
    }
    Status status = BuildBindRows(db, vhost, ssl || any_certificate);
    if (!status.ok()) return status;
    return BuildVhostConfig(db, vhost);
  }

 private:
  // One host name with the rows of the host names it references with "@".
  Result<bool> BuildHost(Db& db, const std::string& vhost, const std::string& host,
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
    return buildOneDomain(db, vhost, host, ssl, life_time, list, at_value, &vh_, env_);
  }

  Vhost vh_;
  const SiteBuildEnv& env_;
};

// The port-forwarding build comes with the four-layer nodes.
class fourBuildVhost final : public buildVhostInterface {
 public:
  Status build(Db&, const std::string&, const std::string&) override {
    return Status::Tagged(ErrorNotReloadTorvel, "four-layer build not available");
  }
};

}  // namespace

Result<std::unique_ptr<buildVhostInterface>> buildVhostProcess::getProtocol(
    Db& db, const std::string& vhost) {
  Result<Vhost> vh = vhosts::GetVhost(db, vhost);
  if (!vh.ok()) return vh.status();
  Printf("build vhost [%s]\n", vhost);
  bool four_site = vh->IsFourProtocol();
  bool four_node = GetSettingIntVal("router_flag") == kFourLayerNode;
  if (four_site && four_node) {
    Printf("build vhost [%s] is four protoco\n", vhost);
    return std::unique_ptr<buildVhostInterface>(std::make_unique<fourBuildVhost>());
  }
  if (!four_site && !four_node) {
    Printf("build vhost [%s] is seven protoco\n", vhost);
    return std::unique_ptr<buildVhostInterface>(
        std::make_unique<servenBuildVhost>(std::move(vh).value(), env_));
  }
  Printf("build vhost[%s] the node four[%s] vhost four[%s] not build, skip...\n", vhost,
         Bool(four_node), Bool(four_site));
  return Status::Tagged(ErrorNotReloadTorvel, "not built on this node");
}

Status buildVhostProcess::process(Db& db, const std::string& vhost) {
  Result<std::unique_ptr<buildVhostInterface>> builder = getProtocol(db, vhost);
  if (!builder.ok()) {
    Printf("build vhost [%s] get protocol err [%s]\n", vhost, builder.status().message());
    return builder.status();
  }
  Result<std::string> life_time = vhost_configs::GetRowValue(db, vhost, "life_time", 1);
  return (*builder)->build(db, vhost, life_time.ok() ? *life_time : "0");
}

bool isSSL(Db& db, const std::string& vhost) {
  Result<Rows> rows = vhost_configs::GetByVhostAndName(db, vhost, "https");
  return rows.ok() && rows->Next();
}

std::string getPortValue(Db& db, const std::string& vhost) {
  Result<std::string> value = vhost_configs::GetRowValue(db, vhost, "port", 1);
  if (!value.ok()) return {};
  PortValue port;
  Status status = json::Decode(*value, port);
  if (!status.ok()) {
    Printf("port value unmarshal error [%s]\n", status.message());
    return {};
  }
  return port.port;
}

Status buildDomainHostValue(Db& db, const std::string& vhost, const std::string& domain,
                            const std::string& host, const std::string& host_ext) {
  std::string value = host_ext.empty() ? host : host + ";" + host_ext;
  return vhost_infos::AddRow(db, vhost, domain, kHostRow, value, 0);
}

namespace {

// What the first row's public setting says about a host name.
struct HostOptions {
  std::string error_count = "1";
  std::string try_time = "30";
  std::string hash;
  std::string certificate_pair;
  int64_t portmap = 0;
};

HostOptions ReadHostOptions(const std::string& vhost, const std::string& domain,
                            const std::vector<DomainValue>& setting) {
  HostOptions options;
  if (setting.empty() || !setting.front().Public) return options;
  VhostPortPubSetting pub;
  (void)json::Decode(*setting.front().Public, pub);  // used as far as it was filled
  if (pub.IsIpHash()) options.hash = "/ip_hash=1";
  if (pub.IsUrlHash()) options.hash = "/url_hash=1";
  std::string crt = buildPublicHttps(vhost, domain, pub.sslcsr, CertPart::kCrt);
  std::string key = buildPublicHttps(vhost, domain, pub.sslkey, CertPart::kKey);
  if (!crt.empty()) options.certificate_pair = crt + "|" + key;
  if (!pub.error_try_time.empty()) options.try_time = pub.error_try_time;
  if (!pub.max_error_count.empty()) options.error_count = pub.max_error_count;
  options.portmap = pub.portmap;
  return options;
}

// One "port=specification" piece per origin port.
std::string PortMapValue(const std::string& domain, const std::string& life_time,
                         const std::string& option, const std::vector<DomainValue>& setting,
                         const Vhost* vh, const SiteBuildEnv& env) {
  std::map<int64_t, std::vector<DomainValue>> by_port;
  for (const DomainValue& row : setting) by_port[OriginPort(row.Value)].push_back(row);
  std::string value;
  for (const auto& [port, rows] : by_port) {
    if (!value.empty()) value += "|";
    value +=
        std::to_string(port) + "=" + buildVhSubdir(domain, false, life_time, option, rows, vh, env);
  }
  return "portmap://" + value;
}

}  // namespace

Result<bool> buildOneDomain(Db& db, const std::string& vhost, const std::string& domain,
                            bool site_ssl, const std::string& life_time,
                            const std::vector<DomainValue>& setting, bool at_value, const Vhost* vh,
                            const SiteBuildEnv& env) {
  Printf("\t\tbuild on domain=[%s]\n", domain);
  HostOptions options = ReadHostOptions(vhost, domain, setting);
  bool own_certificate = !options.certificate_pair.empty();
  std::string icp = env.upstream.starts_with("_") ? "/icp=" + env.upstream : "";
  size_t count = setting.size() - (at_value ? 1 : 0);
  std::string option;
  if (count >= 2 || !icp.empty()) {
    option = icp + options.hash + "/error_count=" + options.error_count +
             "/error_try_time=" + options.try_time;
  }
  std::string host;
  if (options.portmap != 0) {
    host = PortMapValue(domain, life_time, option, setting, vh, env);
  } else if (count == 1 && setting.front().Value == "127.0.0.127") {
    host = "http://-/";
  } else {
    host = "server://" +
           buildVhSubdir(domain, site_ssl || own_certificate, life_time, option, setting, vh, env);
  }
  Status status = buildDomainHostValue(db, vhost, domain, host, options.certificate_pair);
  if (!status.ok()) return status;
  return own_certificate;
}

namespace {

// The port of an origin entry before any "host:port" of the value.
std::string DefaultPort(const std::string& domain) {
  if (GetSettingIntVal("router_flag") != kFourLayerNode || !domain.starts_with("*.")) return "80";
  std::string port = domain;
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

std::string buildVhSubdir(const std::string& domain, bool ssl_src, const std::string& life_time,
                          const std::string& hostparam, const std::vector<DomainValue>& setting,
                          const Vhost* vh, const SiteBuildEnv& env) {
  std::string proto = GetSettingIntVal("router_flag") == kFourLayerNode ? "/proto=tcp" : "";
  bool https_list = ssl_src;
  bool slash = false;
  std::string http_nodes, https_nodes;
  for (const DomainValue& row : setting) {
    std::string address = row.Value;
    std::string port = DefaultPort(domain);
    if (row.Value.size() < 2 || row.Value.starts_with("@")) continue;
    if (row.Value.starts_with("302 ") || row.Value.starts_with("301 ")) return "wwwroot";
    if (row.Value.starts_with("$")) return row.Value;
    size_t colons = std::count(row.Value.begin(), row.Value.end(), ':');
    std::string host, port_text;
    if ((colons == 1 || row.Value.starts_with("[")) && SplitHostPort(row.Value, host, port_text)) {
      address = host;
      port = port_text;
      if (port.find('s') != std::string::npos && port.find("sp") == std::string::npos) {
        slash = true;
      }
      if (port.find('t') != std::string::npos) proto = "/proto=tcp";
      https_list = false;
    }
    if (vh && vh->IsCustomNodeRouter() && env.routers && env.routers->Find(*vh->Node_router)) {
      return "$" + *vh->Node_router;
    }
    std::string suffix;
    if (env.routers) {
      if (std::optional<RouterHit> hit = env.routers->FindRouterByIp(address)) {
        if (hit->router->selfip.empty()) return "$" + hit->key;
        suffix = ":" + hit->router->selfip;
      }
    }
    if (address.starts_with("127.0.0.") || address == "::1") address = "0.0.0.0";
    if (address.find(':') != std::string::npos) address = "[" + address + "]";
    std::string tail = ":" + life_time + ":" + Weight(row) + suffix;
    Append(http_nodes, address + ":" + port + tail);
    Append(https_nodes, address + ":443s" + tail);
  }
  std::string spec = (slash ? "/" : "") + std::string("nodes=") + http_nodes + proto + hostparam;
  if (https_list) spec += "|/nodes=" + https_nodes + proto + hostparam;
  return spec;
}

}  // namespace qv
