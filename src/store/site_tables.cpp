#include "store/site_tables.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "util/file.h"
#include "util/log.h"
#include "util/side_lane.h"
#include "util/strings.h"

namespace qv {
namespace {

// Shared by AddVhost and LogFileValue, so that inserts and updates write the same marker for a log
// that is off.
constexpr const char* kNoLog = "/nolog";
// Stored by AddVhost when the node's log_rotate_time setting reads as empty.
constexpr const char* kDefaultLogRotateTime = "0 */1 * * *";

// The log_file column: the site's log path when the log is on, else "/nolog".
Result<std::string> LogFileValue(const Paths& paths, const std::string& name, bool on) {
  // Returns before the name is checked, so a log can be switched off even for a name that
  // GetLogFile refuses.
  if (!on) return std::string(kNoLog);
  Result<LogFile> log = GetLogFile(paths, name);
  if (!log.ok()) return log.status();
  return log->file;
}

}  // namespace

// --- log files --------------------------------------------------------------

Result<LogFile> GetLogFile(const Paths& paths, const std::string& name) {
  // Must come before the path is built, because the name is pasted into it unescaped. It also
  // refuses an empty name, so there is a first character to name the directory after.
  Status checked = CheckPathName("GetLogFile", name);
  if (!checked.ok()) return checked;
  std::string lower = ToLower(name);
  // With a root of "/r", the name "Shop.example" gives the directory "/r/var/s" and the file
  // "/r/var/s/shop.example.access.log". Names that differ only in case share one log.
  std::string dir = fmt::sprintf("%s/%s", paths.Root() + "/var", lower.substr(0, 1));
  return LogFile{fmt::sprintf("%s/%s.access.log", dir, lower), dir};
}

void CreateLogDirOrFile(const std::string& file, const std::string& dir, const std::string& name) {
  struct stat info;
  // This early return is what protects an existing log: the open further down uses O_TRUNC and
  // would empty it.
  if (::stat(file.c_str(), &info) == 0) {
    Printf("the log file[%s] has exist\n", file);
    return;
  }
  // mkdir makes a single level, so the parent of dir must already be there. Otherwise the error is
  // printed, no file is made and the caller is not told.
  if (::stat(dir.c_str(), &info) != 0 && ::mkdir(dir.c_str(), 0755) != 0) {
    Printf("the [%s] [%s]\n", dir, ErrnoText(errno));
    return;
  }
  // Only the creation matters, so the descriptor is closed at once. The umask still narrows the
  // 0666.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    Printf("vhost[%s] create  LOG FILE[%s] falied[%s]", name, file, ErrnoText(errno));
    return;
  }
  ::close(fd);
  Printf("vhost[%s] create  LOG FILE[%s]  SUCCESS\n", name, file);
}

// --- vhost ------------------------------------------------------------------

namespace vhosts {

Status AddVhost(Db& db, const Node& node, const std::string& name, int64_t status,
                int64_t speed_limit, int64_t max_connect, int64_t pgid_four, int64_t access_log) {
  std::string access = name + ".access.xml";
  std::string schedule = node.settings.Str("log_rotate_time");
  if (schedule.empty()) schedule = kDefaultLogRotateTime;
  Result<LogFile> log = GetLogFile(node.paths, name);
  if (!log.ok()) return log.status();
  RunBeside(db.side_lane(),
            [file = log->file, dir = log->dir, name] { CreateLogDirOrFile(file, dir, name); });
  Result<ExecResult> result = db.Exec(
      "insert into vhost ('name','uid','gid','doc_root','access','fflow','status',"
      "'speed_limit','max_connect','log_file','log_rotate_time','pgid_four','node_router') "
      "values (?,9999,1100,?,?,1,?,?,?,?,?,?,?)",
      {name, "cdn_home", access, status, speed_limit, max_connect,
       access_log != 0 ? log->file : std::string(kNoLog), schedule, pgid_four, ""});
  if (!result.ok()) return result.status();
  if (result->rows_affected != 1) return Status::Error("affected rows not 1\n");
  return {};
}

// Names only the vhost table; the domain and port rows of a site have their own DelByVhost and
// DelPortByVhost.
Status DelVhost(Db& db, const std::string& name) {
  return db.Run("delete from vhost where name=?", {name});
}

Status DelAll(Db& db) { return db.Run("DELETE FROM vhost"); }

Result<Vhost> GetVhost(Db& db, const std::string& name) {
  Vhost vhost;
  vhost.Name = name;
  // AddVhost does not write these four columns, so they can be NULL until UpdateHttpsConfig sets
  // them. They are read into optionals and flattened to empty strings below.
  std::optional<std::string> certificate, certificate_key, cipher, protocols;
  Status status =
      db.QueryRow(
            "select doc_root,status,access,certificate,certificate_key,cipher,protocols,"
            "pgid_four,node_router from vhost where name=?",
            {name})
          .Scan(vhost.Doc_root, vhost.Status, vhost.Access, certificate, certificate_key, cipher,
                protocols, vhost.Pgid_four, vhost.Node_router);
  if (!status.ok()) return status;
  vhost.Certificate = certificate.value_or("");
  vhost.Certificate_key = certificate_key.value_or("");
  vhost.Cipher = cipher.value_or("");
  vhost.Protocols = protocols.value_or("");
  return vhost;
}

// The caller picks a column by enum and not by text, so no outside string becomes part of the SQL.
// A new Column value needs its own case here, or sql stays null.
Result<std::vector<std::string>> GetAll(Db& db, Column column) {
  const char* sql = nullptr;
  switch (column) {
    case Column::kName:
      sql = "SELECT name FROM vhost";
      break;
  }
  Result<Rows> rows = db.Query(sql);
  if (!rows.ok()) return rows.status();
  std::vector<std::string> values;
  while (rows->Next()) {
    std::string value;
    if (rows->Scan(value).ok()) values.push_back(std::move(value));
  }
  // Asked after the loop so that a read that broke off comes back as an error and not as a shorter
  // list.
  Status err = rows->Err();
  if (!err.ok()) return err;
  return values;
}

// Matches the value exactly. A pgid of 0 therefore lists rows that Vhost::IsFourProtocol does not
// count as port-forwarding.
Result<std::vector<std::string>> GetByPgidfour(Db& db, int64_t pgid) {
  return ReadAll<std::string>(db.Query("select name from vhost where pgid_four=?", {pgid}),
                              [](Rows& rows, std::string& name) { return rows.Scan(name); });
}

// Folds every lookup error into -1, which stays distinct from a stored 0. Neither passes a
// "greater than 0" test for a layer-four site.
int64_t GetPgidfourByVhost(Db& db, const std::string& name) {
  int64_t pgid_four = 0;
  if (!db.QueryRow("select pgid_four  from vhost where name=?", {name}).Scan(pgid_four).ok()) {
    return -1;
  }
  return pgid_four;
}

Status UpdateStatus(Db& db, const std::string& name, int64_t status) {
  return db.Run("update vhost set status=? where name=?", {status, name});
}

// Changes only the column. Unlike AddVhost, it does not create the log file when the log is
// switched on.
Status UpdateAccessLog(Db& db, const Paths& paths, const std::string& name, int64_t is_open) {
  Result<std::string> log_file = LogFileValue(paths, name, is_open == 1);
  if (!log_file.ok()) return log_file.status();
  Printf("access log[%s]\n", *log_file);
  return db.Run("update vhost set log_file=? where name=?", {*log_file, name});
}

// Sets both limits and the log in one statement, so a caller changing one of them must pass the
// current values of the others.
Status UpdateSpeedAndConnect(Db& db, const Paths& paths, const std::string& name,
                             int64_t speed_limit, int64_t max_connect, int64_t access_log) {
  Result<std::string> log_file = LogFileValue(paths, name, access_log == 1);
  if (!log_file.ok()) return log_file.status();
  Printf("access log[%s]\n", *log_file);
  return db.Run("update vhost set speed_limit=?,max_connect=?,log_file=? where name=?",
                {speed_limit, max_connect, *log_file, name});
}

Status UpdatePgidfour(Db& db, const std::string& name, int64_t pgid_four) {
  return db.Run("update vhost set pgid_four=? where name=?", {pgid_four, name});
}

// An empty router_key removes the pin, since Vhost::IsCustomNodeRouter treats empty like NULL.
Status UpdateNodeRouter(Db& db, const std::string& name, const std::string& router_key) {
  return db.Run("update vhost set node_router=? where name=?", {router_key, name});
}

// Stores the schedule as given; the default that AddVhost falls back to is not applied to an empty
// one.
Status UpdateLogRotateTime(Db& db, const std::string& name, const std::string& schedule) {
  return db.Run("update vhost set log_rotate_time=? where name=?", {schedule, name});
}

// Overwrites all six columns, so an empty argument clears its column. GetVhost reads back the
// first four, but not http2 and early_data.
Status UpdateHttpsConfig(Db& db, const std::string& name, const std::string& certificate,
                         const std::string& certificate_key, const std::string& cipher,
                         const std::string& protocols, int64_t http2, int64_t early_data) {
  return db.Run(
      "update vhost set "
      "certificate=?,certificate_key=?,cipher=?,protocols=?,http2=?,early_data=? "
      "where name=?",
      {certificate, certificate_key, cipher, protocols, http2, early_data, name});
}

Status UpdateWorkAndQueue(Db& db, const std::string& name, int64_t max_worker, int64_t max_queue) {
  return db.Run("update vhost set max_worker=?,max_queue=? where name=?",
                {max_worker, max_queue, name});
}

}  // namespace vhosts

// --- domain -----------------------------------------------------------------

namespace domains {
namespace {

// The order follows the select list of GetByVhost: public before private, the reverse of their
// order in DomainValue.
Status ScanDomainValue(Rows& rows, DomainValue& value) {
  return rows.Scan(value.Domain, value.Value, value.Public, value.Private, value.Id);
}

}  // namespace

Status AddDomain(Db& db, const std::string& vhost, int64_t id, const std::string& domain,
                 const std::string& value, const std::string& public_setting) {
  return db.Run("insert into domain(vhost,id,domain,value,public_setting) values(?,?,?,?,?)",
                {vhost, id, domain, value, public_setting});
}

// The argument domain plays two roles: with a public_setting it is the key that finds the rows,
// without one it is the new name written to the row found by id.
Status UpdateDomain(Db& db, const std::string& vhost, int64_t id, const std::string& domain,
                    const std::string& value, const std::string& public_setting,
                    const std::string& private_setting) {
  // Changing both settings takes two calls, one with the public text and one with it empty, as
  // value and private_setting are ignored here. An empty text cannot clear the column through this
  // function.
  if (!public_setting.empty()) {
    return db.Run("update domain set public_setting=? where domain=? and vhost=?",
                  {public_setting, domain, vhost});
  }
  return db.Run("update domain set domain=?,value=? ,private_setting=?  where vhost=? and id=?",
                {domain, value, private_setting, vhost, id});
}

Status DelByVhost(Db& db, const std::string& vhost) {
  return db.Run("delete from domain where vhost=?", {vhost});
}

Status DelByVhostAndId(Db& db, const std::string& vhost, int64_t id) {
  return db.Run("delete from domain where vhost=? and id=?", {vhost, id});
}

Status DelAll(Db& db) { return db.Run("delete from domain"); }

Result<std::vector<DomainValue>> GetByVhost(Db& db, const std::string& vhost) {
  return ReadAll<DomainValue>(
      db.Query("SELECT domain,value,public_setting,private_setting,id FROM domain WHERE vhost=? "
               "ORDER BY id",
               {vhost}),
      ScanDomainValue);
}

// Grouping folds the rows of one host name: ids 1 and 2 both holding "a.example" give one record.
// Its public_setting comes from one of those rows, which matches the others as long as it was set
// through UpdateDomain, since that writes to all of them.
Result<std::vector<DomainValue>> GetByVhostUniqueDomain(Db& db, const std::string& vhost) {
  return ReadAll<DomainValue>(
      db.Query("SELECT domain,public_setting FROM domain WHERE vhost=? group by domain", {vhost}),
      [](Rows& rows, DomainValue& value) { return rows.Scan(value.Domain, value.Public); });
}

// The id is not selected, so Id stays 0 in the result even though the caller passed it.
Result<DomainValue> GetByVhostAndId(Db& db, const std::string& vhost, int64_t id) {
  DomainValue value;
  Status status =
      db.QueryRow(
            "SELECT domain,value,public_setting,private_setting FROM domain WHERE vhost=? and id=?",
            {vhost, id})
          .Scan(value.Domain, value.Value, value.Public, value.Private);
  if (!status.ok()) return status;
  return value;
}

}  // namespace domains

// --- port -------------------------------------------------------------------

namespace ports {

// Uses replace, so adding the same record again overwrites it, whereas AddVhostPort is a plain
// insert.
Status AddPort(Db& db, const PortParam& port) {
  return db.Run("replace into port(id,vhost,ip,port) values(?,?,?,?)",
                {port.Id, port.Vhost, port.Ip, port.Port});
}

// Id and Vhost only find the row; neither can be changed here.
Status EditPort(Db& db, const PortParam& port) {
  return db.Run("update port set ip=? ,port=? where id=? and vhost=?",
                {port.Ip, port.Port, port.Id, port.Vhost});
}

Status DelPort(Db& db, const PortParam& port) {
  return db.Run("delete from port where id=? and vhost=?", {port.Id, port.Vhost});
}

// Only port.Vhost is read; the other fields may be left at their defaults.
Status DelPortByVhost(Db& db, const PortParam& port) {
  return db.Run("delete from port where vhost=?", {port.Vhost});
}

Status DelAllPort(Db& db) { return db.Run("delete from port"); }

// The statement has no ORDER BY, so callers must not rely on the order of the records.
Result<std::vector<PortParam>> GetListByVhost(Db& db, const std::string& vhost) {
  return ReadAll<PortParam>(
      db.Query("SELECT id,port,ip FROM port WHERE vhost=?", {vhost}),
      [](Rows& rows, PortParam& port) { return rows.Scan(port.Id, port.Port, port.Ip); });
}

}  // namespace ports

// --- vhost_port -------------------------------------------------------------

namespace vhost_ports {

Status AddVhostPort(Db& db, const VhostPort& port) {
  const char* sql =
      "insert into vhost_port('vhost','type','port','id','host', "
      "'public_setting','private_setting')values(?,?,?,?,?,?,?)";
  // Prints the statement with its placeholders, not the bound values, which keeps an Sslkey inside
  // public_setting out of the output.
  Printf("add vhost port sql [%s]\n", sql);
  Status status = db.Run(sql, {port.Vhost, port.Type, port.Port, port.Id, port.Host,
                               port.public_setting, port.private_setting});
  if (!status.ok()) Printf("error:add vhost port err [%s]\n", status.message());
  return status;
}

// Both settings are overwritten, so a caller that changes one must pass the stored text of the
// other. Type is not updated.
Status UpdateVhostPort(Db& db, const VhostPort& port) {
  return db.Run(
      "update vhost_port set host=?,port=?,public_setting=?,private_setting=? where "
      "vhost=? and id=?",
      {port.Host, port.Port, port.public_setting, port.private_setting, port.Vhost, port.Id});
}

Status DelVhostPort(Db& db, const std::string& vhost, int64_t id) {
  return db.Run("delete from vhost_port where vhost=? and id=?", {vhost, id});
}

Result<std::vector<VhostPort>> ListVhostPort(Db& db, const std::string& vhost) {
  return ReadAll<VhostPort>(
      db.Query("select port,id,type,host,public_setting,private_setting from vhost_port where "
               "vhost=?",
               {vhost}),
      [&](Rows& rows, VhostPort& port) {
        // The statement does not select vhost, so the field is filled from the argument.
        port.Vhost = vhost;
        Status status = rows.Scan(port.Port, port.Id, port.Type, port.Host, port.public_setting,
                                  port.private_setting);
        if (status.ok()) Printf("list vhost [%s] port [%d ] id [%d]\n", vhost, port.Port, port.Id);
        return status;
      });
}

VhostPortPubSetting ParsePublicSetting(const VhostPort& port) {
  VhostPortPubSetting setting;
  if (port.public_setting.empty()) return setting;
  Status status = json::Decode(port.public_setting, setting);
  // A failed decode does not end the function: fields decoded so far are kept and the rest hold
  // their defaults. The text is masked before printing because it may carry Sslkey.
  if (!status.ok()) {
    Printf("json:::json Unmarshal vhost port publicSetting [%s] err [%s]\n",
           MaskSecrets(port.public_setting), status.message());
  }
  return setting;
}

// Unlike ParsePublicSetting, it drops a partly decoded record. The optional lets a caller tell "no
// usable setting" from a setting whose weight is empty.
std::optional<VhostPortPrivSetting> ParsePrivateSetting(const VhostPort& port) {
  if (port.private_setting.empty()) return std::nullopt;
  VhostPortPrivSetting setting;
  Status status = json::Decode(port.private_setting, setting);
  if (!status.ok()) {
    Printf("json:::json Unmarshal vhost port privateSetting [%s] err [%s]\n", port.private_setting,
           status.message());
    return std::nullopt;
  }
  return setting;
}

}  // namespace vhost_ports

}  // namespace qv
