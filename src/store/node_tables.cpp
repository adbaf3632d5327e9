/*
 * Turns calls on product nodes, routers, URL preload tasks and the blacklist into parameterised
 * SQL, with the bound values listed in the order of the question marks. Reads go the other way:
 * rows are scanned into records, and preload times pass through ParseDateTime on the way in and
 * FormatDateTime on the way out, so the two must agree on one layout. The wipes at the end cross
 * these groups and also clear site tables. Reset additionally writes settings through
 * ChangeSetting, which touches the in-memory cache as well as the database.
 */
#include "store/node_tables.h"

#include <cstdio>
#include <tuple>

#include "store/settings.h"
#include "util/log.h"

namespace qv {

// --- product nodes ----------------------------------------------------------

namespace product_nodes {

// "replace into" finds the old row through a unique key of the table and rewrites it whole, so the
// node passed in must be complete: a field left at its default overwrites the stored value.
Status AddProductNode(Db& db, const ProductNode& node) {
  return db.Run("replace into product_node(id,pgid,monitor_ip,master_id) values(?,?,?,?)",
                {node.Id, node.Pgid, node.Monitor_ip, node.Master_id});
}

// Master_id is neither matched nor written here; moving a member to another master takes
// AddProductNode.
Status EditProductNode(Db& db, const ProductNode& node) {
  return db.Run("update product_node set monitor_ip=? where  id=?  and pgid=?",
                {node.Monitor_ip, node.Id, node.Pgid});
}

Status DelProductNode(Db& db, const ProductNode& node) {
  return db.Run("delete from product_node where pgid=? and id=?", {node.Pgid, node.Id});
}

Status Empty(Db& db) { return db.Run("delete from product_node"); }

Result<std::vector<ProductNode>> GetListByMasterIdAndPgid(Db& db, int64_t master_id, int64_t pgid) {
  return ReadAll<ProductNode>(
      db.Query("SELECT id,monitor_ip FROM product_node where master_id=? and pgid=?",
               {master_id, pgid}),
      [&](Rows& rows, ProductNode& node) {
        // The query selects only the two columns that vary, since the where clause already fixes
        // the other two to the arguments. Scan fills its targets by position, so they must follow
        // the select list.
        node.Master_id = master_id;
        node.Pgid = pgid;
        return rows.Scan(node.Id, node.Monitor_ip);
      });
}

}  // namespace product_nodes

// --- routers ----------------------------------------------------------------

namespace router_configs {

Status AddRouterConfig(Db& db, int64_t id, int64_t indexd, const std::string& dst_ip,
                       const std::string& gateway, int64_t hash) {
  return db.Run("replace into router_config(id,indexd,dst_ip,gateway,hash) values(?,?,?,?,?)",
                {id, indexd, dst_ip, gateway, hash});
}

// The bindings start with the new values and end with the key, unlike AddRouterConfig, where the
// key comes first. Both ids are int64_t, so swapping them would compile and address a different
// row.
Status UpdateRouterConfig(Db& db, int64_t id, int64_t indexd, const std::string& dst_ip,
                          const std::string& gateway, int64_t hash) {
  return db.Run("update router_config set dst_ip=?,gateway=? ,hash=? where indexd=? and id=?",
                {dst_ip, gateway, hash, indexd, id});
}

Status DelRouterConfig(Db& db, int64_t id, int64_t indexd) {
  return db.Run("delete from router_config where indexd=? and id=?", {indexd, id});
}

Status Empty(Db& db) { return db.Run("delete from router_config"); }

// With master_nid 7, a router_flag of 1 selects only rows of id 7, while another value selects
// rows of id 7 and of id 0. `skipped` must hold a callable, because calling an empty std::function
// throws.
Result<std::vector<AddrouterParam>> ListApplicable(
    Db& db, const SettingsCache& settings, const std::function<void(const Status&)>& skipped) {
  int64_t master_nid = settings.Int("master_nid");
  Result<Rows> rows =
      settings.Int("router_flag") == 1
          ? db.Query("select id,indexd,dst_ip,gateway,hash from router_config where id=?",
                     {master_nid})
          : db.Query("select id,indexd,dst_ip,gateway,hash from router_config where id=? or id=0",
                     {master_nid});
  if (!rows.ok()) return rows.status();
  std::vector<AddrouterParam> list;
  while (rows->Next()) {
    AddrouterParam r;
    Status status = rows->Scan(r.Id, r.Indexd, r.Dst_ip, r.Gateway, r.Hash);
    if (status.ok()) {
      list.push_back(std::move(r));
    } else {
      // One bad row does not cost the node its other routers: the status goes to the caller's
      // callback and the loop carries on.
      skipped(status);
    }
  }
  // Next() also returns false when stepping fails, so Err() must be asked before the list counts
  // as complete. On an error the rows gathered so far are dropped.
  Status err = rows->Err();
  if (!err.ok()) return err;
  return list;
}

}  // namespace router_configs

// --- preload tasks ------------------------------------------------------------

namespace {

// Reads the stored layout; anything after the seconds (a fraction or a zone
// written by another program) is ignored.
Result<std::optional<DateTime>> ParseDateTime(const std::optional<std::string>& text) {
  // A null column is a valid "not set" and yields an empty optional, distinct from the error given
  // for text that does not parse.
  if (!text) return std::optional<DateTime>();
  DateTime time{};
  int consumed = 0;
  // sscanf does not count %n among its results, hence 6. Requiring 19 consumed characters enforces
  // zero padding: "2024-1-5 10:00:00" matches six numbers but consumes 17 and is refused. With a
  // "T" between date and time, matching stops after three numbers.
  if (std::sscanf(text->c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &time.tm_year, &time.tm_mon,
                  &time.tm_mday, &time.tm_hour, &time.tm_min, &time.tm_sec, &consumed) != 6 ||
      consumed != 19) {
    return Status::Errorf("unsupported date-time [%s]", *text);
  }
  // std::tm counts years from 1900 and months from 0, so "2024-01-05" is held as 124, 0 and 5.
  // Fields that are not parsed, such as tm_wday and tm_isdst, stay zero.
  time.tm_year -= 1900;
  time.tm_mon -= 1;
  return std::optional<DateTime>(time);
}

// Keeps an unset time unset, so that ToJson writes null rather than a made-up date.
std::optional<std::string> DateTimeText(const std::optional<DateTime>& time) {
  if (!time) return std::nullopt;
  return FormatDateTime(*time);
}

// A task as the master reads it, written in this order.
struct PreloadRow {
  int64_t id = 0;
  int64_t success_num = 0;
  int64_t fail_num = 0;
  std::optional<std::string> start_time;  // null when not set
  std::optional<std::string> end_time;
  int64_t status = 0;
  std::string success_indexs;
  static constexpr auto Fields() {
    return std::tuple{json::Field("id", &PreloadRow::id),
                      json::Field("successNum", &PreloadRow::success_num),
                      json::Field("failNum", &PreloadRow::fail_num),
                      json::Field("startTime", &PreloadRow::start_time),
                      json::Field("endTime", &PreloadRow::end_time),
                      json::Field("status", &PreloadRow::status),
                      json::Field("successIndexs", &PreloadRow::success_indexs)};
  }
};

}  // namespace

// Undoes the offsets of ParseDateTime: 124, 0, 5 becomes "2024-01-05". The zero padding gives 19
// characters for a four-digit year, the length ParseDateTime insists on.
std::string FormatDateTime(const DateTime& time) {
  return fmt::sprintf("%04d-%02d-%02d %02d:%02d:%02d", time.tm_year + 1900, time.tm_mon + 1,
                      time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec);
}

namespace preload_tasks {

std::string ToJson(const PreloadUrlTaskDao& task) {
  // The members are initialised by position, so this list must follow the declaration order of
  // PreloadRow; several neighbours are int64_t and a swap would compile.
  return json::Encode(PreloadRow{task.Id, task.SuccessNum, task.FailNum,
                                 DateTimeText(task.StartTime), DateTimeText(task.EndTime),
                                 task.Status, task.Sucess_indexs});
}

Status GetPreloadUrlTask(Db& db, int64_t id, PreloadUrlTaskDao& task) {
  // Resetting first keeps values of an earlier task out of the record when the read fails part
  // way.
  task = PreloadUrlTaskDao{};
  task.Id = id;
  // The times are scanned as optional text because either column may be null, and are converted
  // only after the whole row has been read. If the end time does not parse, StartTime is already
  // set in `task`.
  std::optional<std::string> start;
  std::optional<std::string> end;
  Status status =
      db.QueryRow(
            "select success_num,fail_num,start_time,end_time,status,success_indexs "
            "from preload_url_task where id=?",
            {id})
          .Scan(task.SuccessNum, task.FailNum, start, end, task.Status, task.Sucess_indexs);
  if (!status.ok()) return status;
  Result<std::optional<DateTime>> start_time = ParseDateTime(start);
  if (!start_time.ok()) return start_time.status();
  task.StartTime = *start_time;
  Result<std::optional<DateTime>> end_time = ParseDateTime(end);
  if (!end_time.ok()) return end_time.status();
  task.EndTime = *end_time;
  return {};
}

// Stores counters and indexes only; status and end_time keep their stored values, which suits a
// task still running. UpdatePreloadUrlTask writes those two as well.
Status UpdatePreloadUrlTaskNum(Db& db, int64_t id, int64_t success_num, int64_t fail_num,
                               const std::string& success_indexs) {
  return db.Run(
      "update preload_url_task set success_num=?, fail_num=?, success_indexs=? where id=?",
      {success_num, fail_num, success_indexs, id});
}

Status UpdatePreloadUrlTask(Db& db, int64_t id, int64_t success_num, int64_t fail_num,
                            const DateTime& end_time, int64_t status,
                            const std::string& success_indexs) {
  return db.Run(
      "update preload_url_task set success_num=?, fail_num=?, status=?, end_time=?, "
      "success_indexs=? where id=?",
      {success_num, fail_num, status, FormatDateTime(end_time), success_indexs, id});
}

}  // namespace preload_tasks

// --- blacklist ------------------------------------------------------------------

namespace black_list {

// A plain insert, not a replace: it never overwrites the flags of a row already stored. Delete
// matches on the address alone, whatever the flags.
Status Add(Db& db, const std::string& ip, int64_t flags) {
  return db.Run("INSERT INTO black_list (ip,flags) VALUES (?,?)", {ip, flags});
}

Status Delete(Db& db, const std::string& ip) {
  return db.Run("DELETE FROM black_list WHERE ip=?", {ip});
}

}  // namespace black_list

// --- wipes ------------------------------------------------------------------------

Status EmptyAllData(Db& db) {
  // The tables are emptied one by one, so a failure leaves the earlier ones empty unless the
  // caller rolls back its transaction.
  for (const char* sql :
       {"delete from vhost", "delete from vhost_info", "delete from domain",
        "delete from vhost_config", "delete from vhost_port", "delete from product_node",
        "delete from router_config", "delete from port"}) {
    Status status = db.Run(sql);
    if (!status.ok()) return status;
  }
  return {};
}

Status Reset(Db& db, SettingsCache& settings) {
  // Every write is checked: a node that kept its old sequence numbers while
  // its tables were emptied would tell the master it holds what it lost.
  for (const auto& [name, value] :
       {std::pair{"full_sync_seq", "0"}, {"sync_seq", "1"}, {"full_sync_offset", "0"}}) {
    // ChangeSetting updates the cache at once, before the caller commits. After a rollback these
    // three names need ReloadSettings, or memory would keep the reset numbers while the table
    // holds the old ones.
    Result<bool> changed = ChangeSetting(db, settings, name, value);
    if (!changed.ok()) return changed.status();
  }
  // The agent's own pending rebuilds go too: their sites are gone.
  return db.Run(
      "DELETE FROM domain;DELETE FROM vhost_config;DELETE FROM vhost;DELETE FROM vhost_info;"
      "DELETE FROM port;DELETE FROM product_node;DELETE FROM router_config;"
      "DELETE FROM vhost_port;DELETE FROM black_list;DELETE FROM pending_site;"
      "DELETE FROM owed_reload;");
}

}  // namespace qv
