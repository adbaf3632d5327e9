#pragma once
// The tables that belong to the node rather than to one site: product-group
// members, routers, URL preload tasks and the blacklist, and the two
// store-wide wipes.
//
// Like the site tables, every operation runs on the caller's handle inside
// whatever transaction it has open and keeps no state. Statement errors come
// back unchanged.

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/node.h"
#include "store/db.h"
#include "util/json.h"
#include "util/status.h"

namespace qv {

// A member of a product group; also the data of the product-node commands.
struct ProductNode {
  int64_t Pgid = 0;
  int64_t Id = 0;
  int64_t Master_id = 0;
  std::string Monitor_ip;
  static constexpr auto Fields() {
    return std::tuple{json::Field("Pgid", &ProductNode::Pgid), json::Field("Id", &ProductNode::Id),
                      json::Field("Master_id", &ProductNode::Master_id),
                      json::Field("Monitor_ip", &ProductNode::Monitor_ip)};
  }
};

namespace product_nodes {

// Replaces the row of the same (pgid, id).
Status AddProductNode(Db& db, const ProductNode& node);
// Changes monitor_ip of the row (pgid, id).
Status EditProductNode(Db& db, const ProductNode& node);
Status DelProductNode(Db& db, const ProductNode& node);
Status Empty(Db& db);
// The members of `pgid` used by node `master_id`: Id and Monitor_ip from
// the rows, Master_id and Pgid the arguments. The first unreadable row ends
// the list with its error.
Result<std::vector<ProductNode>> GetListByMasterIdAndPgid(Db& db, int64_t master_id, int64_t pgid);

}  // namespace product_nodes

// A router: the row of router_config and the data of the router commands.
// Gateway is a JSON array of gateway records, kept as the master sent it.
struct AddrouterParam {
  int64_t Id = 0;  // 0: every node; else the node ("master_nid") it applies to
  int64_t Indexd = 0;
  std::string Dst_ip;
  std::string Gateway;
  int64_t Hash = 0;
  static constexpr auto Fields() {
    using R = AddrouterParam;
    return std::tuple{json::Field("Id", &R::Id), json::Field("Indexd", &R::Indexd),
                      json::Field("Dst_ip", &R::Dst_ip), json::Field("Gateway", &R::Gateway),
                      json::Field("Hash", &R::Hash)};
  }
};

namespace router_configs {

// The rows that apply to this node, in store order: those of "master_nid",
// and on a node that is not a center node ("router_flag" 1) those of id 0.
// A row that cannot be read is left out and handed to `skipped`.
Result<std::vector<AddrouterParam>> ListApplicable(
    Db& db, const SettingsCache& settings, const std::function<void(const Status&)>& skipped);

// Replaces the row of the same (id, indexd).
Status AddRouterConfig(Db& db, int64_t id, int64_t indexd, const std::string& dst_ip,
                       const std::string& gateway, int64_t hash);
Status UpdateRouterConfig(Db& db, int64_t id, int64_t indexd, const std::string& dst_ip,
                          const std::string& gateway, int64_t hash);
Status DelRouterConfig(Db& db, int64_t id, int64_t indexd);
Status Empty(Db& db);

}  // namespace router_configs

// A local date-time as stored, to the second.
using DateTime = std::tm;

// "2006-01-02 15:04:05" with the clock values as they are.
std::string FormatDateTime(const DateTime& time);

// A row of preload_url_task.
struct PreloadUrlTaskDao {
  int64_t Id = 0;
  int64_t SuccessNum = 0;
  int64_t FailNum = 0;
  std::optional<DateTime> StartTime;
  std::optional<DateTime> EndTime;  // not set while the task runs
  int64_t Status = 0;
  std::string Sucess_indexs;
};

namespace preload_tasks {

// The JSON form: "id", "successNum", "failNum", "startTime", "endTime",
// "status", "successIndexs", written in that order; a date-time that is not
// set is null.
std::string ToJson(const PreloadUrlTaskDao& task);

// The row of `id` (Id set to the argument). A missing row is the handle's
// kNoRows error; on any failure the record is returned as far as it was filled.
Status GetPreloadUrlTask(Db& db, int64_t id, PreloadUrlTaskDao& task);
Status UpdatePreloadUrlTaskNum(Db& db, int64_t id, int64_t success_num, int64_t fail_num,
                               const std::string& success_indexs);
Status UpdatePreloadUrlTask(Db& db, int64_t id, int64_t success_num, int64_t fail_num,
                            const DateTime& end_time, int64_t status,
                            const std::string& success_indexs);

}  // namespace preload_tasks

namespace black_list {

Status Add(Db& db, const std::string& ip, int64_t flags);
// Every row of that address.
Status Delete(Db& db, const std::string& ip);

}  // namespace black_list

// Clears the configuration before a full synchronisation: every site, site
// item, host and bind row, port, port mapping, product node and router.
// Settings, the blacklist and the preload tasks stay. The first failure
// ends it.
Status EmptyAllData(Db& db);

// Back to a freshly installed node: the sequence settings of a fresh
// installation ("sync_seq" "1") and every configuration table and the
// blacklist emptied, and no site rebuild left pending. Other settings and
// the preload tasks stay.
Status Reset(Db& db, SettingsCache& settings);

}  // namespace qv
