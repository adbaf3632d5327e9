/*
 * Start-up work on the node's database: installing the schema, turning the identity file into
 * stored settings, and reading the log retention. Each step opens its own Db and closes it before
 * returning. For the identity, initDb calls getInitUid, which parses the file, then StoreIdentity;
 * the file itself marks the work as pending, and a uid of 0 means there is nothing to store.
 */
#include "store/node_init.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/intval.h"
#include "store/db.h"
#include "store/schema.h"
#include "store/settings.h"
#include "util/file.h"
#include "util/json.h"
#include "util/log.h"
#include "util/strings.h"

namespace qv {
namespace {

struct LogRotate {
  int64_t Log_store_day = 7;
  static constexpr auto Fields() {
    return std::tuple{json::Field("Log_store_day", &LogRotate::Log_store_day)};
  }
};

std::string UidPath(const Paths& paths) { return paths.Etc() + "uid"; }

// "12_abc_x" gives uid 12 and sub-domain "abc", dropping what follows the second underscore; "12"
// gives uid 12 and an empty sub-domain.
InitUid ParseUid(std::string line) {
  InitUid result;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  size_t underscore = line.find('_');
  if (underscore == std::string::npos) {
    result.uid = sfunc::Intval(line);
    Printf("uid[%d]\n", result.uid);
    return result;
  }
  result.uid = sfunc::Intval(line.substr(0, underscore));
  std::string rest = line.substr(underscore + 1);
  result.master_sub_domain = TrimSpace(std::string_view(rest).substr(0, rest.find('_')));
  Printf("uid[%d],master_sub_domain[%s]\n", result.uid, result.master_sub_domain);
  return result;
}

// Writes the initial settings of `init`; prints why it could not.
Status StoreIdentity(Node& node, const InitUid& init) {
  std::unique_ptr<Db> db = Db::Open(node.paths.Db());
  if (!db) {
    Printf("init open db failed\n");
    return Status::Error("open db failed");
  }
  Status status = InitSetting(*db, node, init.uid, init.master_sub_domain);
  // Close ends the process if a transaction is still open, so InitSetting must have finished its
  // own, even when it fails.
  db->Close();
  if (!status.ok()) Printf("inint db  error,err[%s]\n", status.message());
  return status;
}

}  // namespace

void processSql(const Paths& paths) {
  Printf("update vhs.db start...\n");
  std::unique_ptr<Db> db = Db::Open(paths.Db());
  if (!db) {
    Printf("update sql ,open failed\n");
    return;
  }
  Result<int64_t> installed = Process(*db, paths);
  // The failure is only printed; the caller gets no sign of it and carries on.
  if (!installed.ok()) Printf("exec sql failed[%s]", installed.status().message());
  db->Close();
}

InitUid getInitUid(const Paths& paths) {
  std::string path = UidPath(paths);
  if (::access(path.c_str(), F_OK) != 0) {
    Printf("uid file not isset\n");
    return {};
  }
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) {
    std::remove(path.c_str());
    Printf("read uid file[%s] error[%s],no need to initDb\n", path, text.status().message());
    return {};
  }
  InitUid result = ParseUid(*text);
  // Without a uid initDb would store nothing, so the file is dropped here instead of being read
  // again at each start.
  if (result.uid == 0) std::remove(path.c_str());
  return result;
}

bool initDb(Node& node) {
  InitUid init = getInitUid(node.paths);
  // True here means that nothing is pending, not that settings were written.
  if (init.uid == 0) return true;
  Printf("init uid, %d master_sub_domain %s\n", init.uid, init.master_sub_domain);
  if (Status status = StoreIdentity(node, init); !status.ok()) {
    Printf("keep uid file, init settings failed[%s]\n", status.message());
    return false;
  }
  // Removed only after the store succeeded; the other way round, a stop in between would lose the
  // identity.
  std::remove(UidPath(node.paths).c_str());  // the identity is stored: the file has done its work
  return true;
}

int64_t ReadLogStoreDay(const Paths& paths) {
  std::unique_ptr<Db> db = Db::Open(paths.Db());
  if (!db) {
    Printf("init open db failed\n");
    return 7;
  }
  std::string value;
  Status status = db->QueryRow("select value from vhost_config where vhost=? and name=? and id=?",
                               {".", ".logrotate", 1})
                      .Scan(value);
  db->Close();
  LogRotate rotate;
  // A missing row also arrives here as a failed status, since Scan reports kNoRows.
  if (!status.ok() || !json::Decode(value, rotate).ok()) return 7;
  return rotate.Log_store_day;
}

}  // namespace qv
