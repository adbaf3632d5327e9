#include "render/router_table.h"

#include <arpa/inet.h>

#include <charconv>

namespace qv {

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
    if (ec != std::errc() || end != len.data() + len.size() || net.prefix < 0 ||
        net.prefix > bits) {
      return {};
    }
  }
  return net;
}

bool IpNet::Contains(const IpNet& address) const {
  if (v6 != address.v6) return false;
  for (int bit = 0; bit < prefix; ++bit) {
    uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((addr[bit / 8] & mask) != (address.addr[bit / 8] & mask)) return false;
  }
  return true;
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
