#include "render/router_xml.h"

#include <fmt/format.h>

#include "core/node.h"
#include "render/publish.h"
#include "render/router_table.h"
#include "util/file.h"
#include "util/log.h"

namespace qv {
namespace {

const char* HashAttribute(int64_t hash) {
  switch (hash) {
    case 1:
      return "url_hash='1'";
    case 2:
      return "ip_hash='1'";
    // Any other value, 0 included, writes the attribute as off instead of leaving it out.
    default:
      return "ip_hash='0'";
  }
}

// Gateway values go in as the master sent them, unescaped: it supplies
// addresses and numbers.
std::string NodeText(const GateWayParam& gateway) {
  return fmt::format(
      R"(<node weight='{weight}' host='{host}' port='{port}' life_time='10' self_ip='{self_ip}' sign='1' />)",
      fmt::arg("weight", gateway.Weight), fmt::arg("host", gateway.Ip),
      fmt::arg("port", gateway.Port), fmt::arg("self_ip", gateway.Selfip));
}

// One line per server, its nodes included.
std::string ServerText(const AddrouterParam& row, const std::vector<GateWayParam>& gateways) {
  std::string nodes;
  for (const GateWayParam& gateway : gateways) nodes += NodeText(gateway);
  return fmt::format(
      R"(<server name='{name}' proto='http'  {hash} cookie_stick='0' error_try_time='30' max_error_count='5'>{nodes}</server>
)",
      fmt::arg("name", RouterKey(row.Id, row.Indexd)), fmt::arg("hash", HashAttribute(row.Hash)),
      fmt::arg("nodes", nodes));
}

// The file is one line per server between these; it is built in place, as
// it can run to megabytes.
constexpr std::string_view kHead = R"(<!--#start 501-->
<config>
)";
constexpr std::string_view kTail = R"(</config>
)";

}  // namespace

std::string RouterXmlPath(const Paths& paths) { return paths.Ext() + "router.xml"; }

std::string RenderRouterXml(const std::vector<AddrouterParam>& rows) {
  std::string text(kHead);
  for (const AddrouterParam& row : rows) {
    std::vector<GateWayParam> gateways;
    Status decoded = json::Decode(row.Gateway, gateways);
    if (!decoded.ok()) {
      Printf("build one server json unmarchal err,%s\n", decoded.message());
      continue;
    }
    text += ServerText(row, gateways);
  }
  text += kTail;
  return text;
}

Status BuildRouterXml(Db& db, const Node& node) {
  Result<std::vector<AddrouterParam>> rows = router_configs::ListApplicable(
      db, node.settings,
      [](const Status& error) { Printf("build router xml scan err,%s\n", error.message()); });
  if (!rows.ok()) {
    // A failed removal is only printed, so the caller still gets the read error that caused it.
    Status removed = RemoveRouterXml(node.paths);
    if (!removed.ok()) Printf("remove router xml err,%s\n", removed.message());
    return rows.status();
  }
  std::string text = RenderRouterXml(*rows);  // prints the rows it leaves out
  Printf("\trouter xml ,router.xml\n");
  std::string path = RouterXmlPath(node.paths);
  Status status = PublishXmlFile(path, text, "router.xml", 0644);
  Printf("\trouter xml file [%s] err=[%s]\n", path, status.ok() ? "<nil>" : status.message());
  return status;
}

Status RemoveRouterXml(const Paths& paths) { return RemoveFile(RouterXmlPath(paths)); }

}  // namespace qv
