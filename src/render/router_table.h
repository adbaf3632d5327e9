#pragma once
// The router table: routers by key ("%d_%d" of id and index) with the
// destination networks they reach, loaded from the routers that apply to
// this node. The site builders ask it which router an origin address goes
// through. Used on the engine's thread, or before it starts.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/node.h"
#include "store/db.h"
#include "util/json.h"
#include "util/status.h"

namespace qv {

// One gateway of a router's JSON gateway array.
struct GateWayParam {
  std::string Ip;  // may be empty: the router is then a local address
  std::string Weight;
  std::string Port;
  std::string Selfip;
  static constexpr auto Fields() {
    return std::tuple{
        json::Field("ip", &GateWayParam::Ip), json::Field("weight", &GateWayParam::Weight),
        json::Field("port", &GateWayParam::Port), json::Field("selfip", &GateWayParam::Selfip)};
  }
};

// "%d_%d" of a router's id and index.
std::string RouterKey(int64_t id, int64_t indexd);

// An IPv4 or IPv6 network in prefix notation.
struct IpNet {
  bool v6 = false;
  std::array<uint8_t, 16> addr{};  // IPv4 in the first four bytes
  int prefix = 0;

  // "a.b.c.d/n" or "x::y/n"; nullopt when it does not parse.
  static std::optional<IpNet> Parse(std::string_view text);
  bool Contains(const IpNet& address) const;
};

struct Router {
  std::string selfip;  // set only for a router that is a single local address
  std::vector<IpNet> ipList;
};

struct RouterHit {
  std::string key;
  const Router* router;
};

class RouterTable {
 public:
  void Replace(std::map<std::string, Router> routers) { routers_ = std::move(routers); }
  // Adds the routers that apply to this node, replacing entries of the same
  // key; without a handle it opens a connection of its own. Rows that
  // cannot be read are skipped.
  Status LoadRouter(const Node& node, Db* db);
  // Prints "\treload router...", empties the table, then LoadRouter.
  Status ReloadRouter(const Node& node, Db* db);
  const Router* Find(const std::string& key) const;
  // The router whose networks contain `address`: the most specific network
  // wins, ties go to the lowest key. None for an address that does not
  // parse.
  std::optional<RouterHit> FindRouterByIp(std::string_view address) const;

 private:
  std::map<std::string, Router> routers_;
};

}  // namespace qv
