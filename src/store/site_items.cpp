#include "store/site_items.h"

#include "util/log.h"

namespace qv {

// The extern declaration in the header gives this const external linkage; without it the name
// would be private to this file.
const StatusTag kNotFound{"not found"};

namespace vhost_configs {

Status AddConfig(Db& db, const std::string& vhost, const std::string& name,
                 const std::string& value, int64_t id) {
  Status status = db.Run("replace into vhost_config (vhost,id,name,value) values(?,?,?,?)",
                         {vhost, id, name, value});
  // The error is printed here and still returned, so the caller has to handle it as well.
  if (!status.ok()) Printf("add config to db error [%s]\n", status.message());
  return status;
}

Status DelConfig(Db& db, const std::string& vhost, const std::string& name) {
  return db.Run("delete from vhost_config where vhost=? and name=?", {vhost, name});
}

Status DelRow(Db& db, const std::string& vhost, const std::string& name, int64_t id) {
  return db.Run("delete from vhost_config where vhost=? and name=? and id=?", {vhost, name, id});
}

Result<std::vector<Vhostinfo>> GetByVhostAndType(Db& db, const std::string& vhost, int64_t type) {
  Result<Rows> rows = db.Query(
      "select name, value, id from vhost_info where vhost=? and type=? order by name, value",
      {vhost, type});
  if (!rows.ok()) return rows.status();
  std::vector<Vhostinfo> infos;
  while (rows->Next()) {
    Vhostinfo info{vhost, type, {}, {}, 0};
    if (Status status = rows->Scan(info.Name, info.Value, info.Id); !status.ok()) return status;
    infos.push_back(std::move(info));
  }
  if (!rows->Err().ok()) return rows->Err();
  return infos;
}

Status DelByVhost(Db& db, const std::string& vhost) {
  return db.Run("delete from vhost_config where vhost=?", {vhost});
}

Status DelAll(Db& db) { return db.Run("delete from vhost_config"); }

Result<Rows> GetByVhost(Db& db, const std::string& vhost) {
  // Callers scan by position, value first, so the column order is part of the contract.
  // GetByVhostAndName keeps the same first two columns.
  return db.Query("SELECT value,id,name FROM vhost_config WHERE vhost=? ORDER BY name,id", {vhost});
}

Result<Rows> GetByVhostAndName(Db& db, const std::string& vhost, const std::string& name) {
  return db.Query("SELECT value,id FROM vhost_config WHERE vhost=? and name=?", {vhost, name});
}

Result<std::string> GetRowValue(Db& db, const std::string& vhost, const std::string& name,
                                int64_t id) {
  std::string value;
  Status status = db.QueryRow("SELECT value FROM vhost_config WHERE vhost=? and name=? and id=?",
                              {vhost, name, id})
                      .Scan(value);
  // Translates the handle's kNoRows into kNotFound, the tag callers should test for. A row holding
  // an empty value is still a success.
  if (status.Is(kNoRows)) return Status::Tagged(kNotFound, "not found");
  if (!status.ok()) return status;
  return value;
}

}  // namespace vhost_configs

namespace vhost_infos {

// Does not replace an existing row; a caller rebuilding a site's rows must delete the old ones
// first.
Status AddRow(Db& db, const std::string& vhost, const std::string& name, int64_t type,
              const std::string& value, int64_t id) {
  return db.Run("insert into vhost_info (vhost,name,type,value,id) values (?,?,?,?,?)",
                {vhost, name, type, value, id});
}

// The id is not part of the match, so rows differing only in id go together.
Status DelRow(Db& db, const std::string& vhost, const std::string& name, int64_t type) {
  const char* sql = "delete from vhost_info where vhost=? and name=? and type=?";
  Status status = db.Run(sql, {vhost, name, type});
  if (!status.ok()) Printf("del vhost info row [%s],%s,%s,%d\n", sql, vhost, name, type);
  return status;
}

Status DelByVhostAndType(Db& db, const std::string& vhost, int64_t type) {
  return db.Run("delete from vhost_info where vhost=? and type=?", {vhost, type});
}

Result<std::vector<Vhostinfo>> GetByVhostAndType(Db& db, const std::string& vhost, int64_t type) {
  Result<Rows> rows = db.Query(
      "select name, value, id from vhost_info where vhost=? and type=? order by name, value",
      {vhost, type});
  if (!rows.ok()) return rows.status();
  std::vector<Vhostinfo> infos;
  while (rows->Next()) {
    Vhostinfo info{vhost, type, {}, {}, 0};
    if (Status status = rows->Scan(info.Name, info.Value, info.Id); !status.ok()) return status;
    infos.push_back(std::move(info));
  }
  if (!rows->Err().ok()) return rows->Err();
  return infos;
}

Status DelByVhost(Db& db, const std::string& vhost) {
  return db.Run("delete from vhost_info where vhost=?", {vhost});
}

Status DelAll(Db& db) { return db.Run("DELETE FROM vhost_info"); }

Status GetRow(Db& db, const std::string& vhost, const std::string& name, int64_t type,
              Vhostinfo& info) {
  Result<Rows> rows = db.Query("select value from vhost_info where vhost=? and name=? and type=?",
                               {vhost, name, type});
  if (!rows.ok()) return rows.status();
  while (rows->Next()) {
    // The key fields are copied from the arguments and only once a row exists, so a record passed
    // in fresh keeps an empty Vhost when nothing matched. Id is not selected and keeps the
    // caller's value.
    info.Name = name;
    info.Vhost = vhost;
    info.Vhosttype = type;
    // A value that does not convert leaves the previous one.
    std::string value;
    // With rows "a" then "b" the result is "b"; if the second cannot be scanned, "a" stays.
    if (rows->Scan(value).ok()) info.Value = std::move(value);
  }
  return rows->Err();
}

}  // namespace vhost_infos

}  // namespace qv
