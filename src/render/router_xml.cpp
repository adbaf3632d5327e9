/*
 * Renders the routers that apply to a node as the text of router.xml and publishes it. The whole
 * text is built in memory first, so a failed read of the rows never leads to a partial file.
 * Server names come from RouterKey, the same key that site node specifications write after "$", so
 * both sides must keep one format.
 */
#include "render/router_xml.h"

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

}  // namespace

std::string RouterXmlPath(const Paths& paths) { return paths.Ext() + "router.xml"; }

std::string RenderRouterXml(const std::vector<AddrouterParam>& rows) {
  std::string text = "<!--#start 501-->\n<config>\n";
  for (const AddrouterParam& row : rows) {
    std::vector<GateWayParam> gateways;
    Status decoded = json::Decode(row.Gateway, gateways);
    if (!decoded.ok()) {
      Printf("build one server json unmarchal err,%s\n", decoded.message());
      // Only this row is dropped. An empty array does decode, and its server element is then
      // written without nodes.
      continue;
    }
    text += fmt::sprintf(
        "<server name='%s' proto='http'  %s cookie_stick='0' error_try_time='30' "
        "max_error_count='5'>",
        RouterKey(row.Id, row.Indexd), HashAttribute(row.Hash));
    for (const GateWayParam& gateway : gateways) {
      text += fmt::sprintf(
          "<node weight='%s' host='%s' port='%s' life_time='10' self_ip='%s' sign='1' />",
          gateway.Weight, gateway.Ip, gateway.Port, gateway.Selfip);
    }
    text += "</server>\n";
  }
  return text + "</config>\n";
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
