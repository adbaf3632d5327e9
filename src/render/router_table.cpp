/*
 * Keeps an in-memory table of routers built from store rows and answers which router's networks
 * contain a given address. Destination texts and queried addresses go through the same
 * IpNet::Parse, and the match then compares leading bits. A RouterHit points into the table, so
 * use it before the table is reloaded or replaced.
 */
#include "render/router_table.h"

#include <arpa/inet.h>

#include <charconv>

#include "store/node_tables.h"
#include "util/log.h"
#include "util/strings.h"

namespace qv {
namespace {

// A router of one row: its networks, and its local address when it is a
// node's own router with a single gateway without an address.
Router MakeRouter(const AddrouterParam& row) {
  Router router;
  std::vector<GateWayParam> gateways;
  // A gateway text that does not decode only leaves selfip empty; the row's networks are still
  // loaded.
  if (json::Decode(row.Gateway, gateways).ok() && row.Id > 0 && gateways.size() == 1 &&
      gateways[0].Ip.empty()) {
    router.selfip = gateways[0].Selfip;
  }
  for (std::string item : Split(row.Dst_ip, ",")) {
    if (item.find('/') == std::string::npos)
      item += item.find('.') == std::string::npos ? "/128" : "/32";
    if (std::optional<IpNet> net = IpNet::Parse(item)) router.ipList.push_back(*net);
  }
  return router;
}

Status LoadRows(Db& db, const SettingsCache& settings, std::map<std::string, Router>& routers) {
  Result<std::vector<AddrouterParam>> rows =
      router_configs::ListApplicable(db, settings, [](const Status&) {});
  if (!rows.ok()) return rows.status();
  for (const AddrouterParam& row : *rows) {
    routers.insert_or_assign(RouterKey(row.Id, row.Indexd), MakeRouter(row));
  }
  return {};
}
}  // namespace

std::string RouterKey(int64_t id, int64_t indexd) { return fmt::sprintf("%d_%d", id, indexd); }

std::optional<IpNet> IpNet::Parse(std::string_view text) {
  size_t slash = text.find('/');
  std::string host(text.substr(0, slash));
  IpNet net;
  net.v6 = host.find(':') != std::string::npos;
  if (inet_pton(net.v6 ? AF_INET6 : AF_INET, host.c_str(), net.addr.data()) != 1) return {};
  int bits = net.v6 ? 128 : 32;
  net.prefix = bits;
  if (slash != std::string_view::npos) {
    std::string_view len = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), net.prefix);
    // The end check refuses trailing text such as "/24x". The sign check is needed because
    // from_chars accepts a minus for an int.
    if (ec != std::errc() || end != len.data() + len.size() || net.prefix < 0 ||
        net.prefix > bits) {
      return {};
    }
  }
  return net;
}

bool IpNet::Contains(const IpNet& address) const {
  if (v6 != address.v6) return false;
  // Compares from the most significant bit and ignores the prefix of `address`. Host bits left in
  // this network's own address do no harm, as they lie past the prefix. Prefix 0 matches every
  // address of the same family.
  for (int bit = 0; bit < prefix; ++bit) {
    uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((addr[bit / 8] & mask) != (address.addr[bit / 8] & mask)) return false;
  }
  return true;
}

Status RouterTable::LoadRouter(const Node& node, Db* db) {
  std::unique_ptr<Db> own;
  if (!db) {
    Result<std::unique_ptr<Db>> opened = Db::OpenFile(node.paths.Db());
    if (!opened.ok()) return Status::Error("open db failed");
    // `own` keeps the connection open until the rows are loaded; `db` only borrows it.
    own = std::move(opened).value();
    db = own.get();
  }
  Status status = LoadRows(*db, node.settings, routers_);
  if (!status.ok()) return status;
  Printf("load router count [%d]\n", routers_.size());
  return {};
}

Status RouterTable::ReloadRouter(const Node& node, Db* db) {
  Printf("\treload router...\n");
  // LoadRouter never deletes entries, so without this, routers gone from the store would remain.
  // If the load then fails, the table stays empty.
  routers_.clear();
  return LoadRouter(node, db);
}

const Router* RouterTable::Find(const std::string& key) const {
  auto it = routers_.find(key);
  return it == routers_.end() ? nullptr : &it->second;
}

std::optional<RouterHit> RouterTable::FindRouterByIp(std::string_view address) const {
  if (routers_.empty() || address.find('/') != std::string_view::npos) return {};
  std::optional<IpNet> ip = IpNet::Parse(address);
  if (!ip) return {};
  std::optional<RouterHit> best;
  // Starts below 0 so that a "/0" network can still win when nothing more specific matches.
  int best_prefix = -1;
  for (const auto& [key, router] : routers_) {  // in key order: ties keep the lowest key
    for (const IpNet& net : router.ipList) {
      if (net.prefix > best_prefix && net.Contains(*ip)) {
        best = RouterHit{key, &router};
        best_prefix = net.prefix;
      }
    }
  }
  return best;
}

}  // namespace qv
