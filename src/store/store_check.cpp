#include "store/store_check.h"

#include <cstdint>
#include <memory>

#include "store/db.h"

namespace qv {
namespace {

Status Read(Db& db, bool thorough) {
  if (!thorough) {
    int64_t version = 0;
    return db.QueryRow("PRAGMA schema_version").Scan(version);
  }
  std::string verdict;
  Status status = db.QueryRow("PRAGMA quick_check(1)").Scan(verdict);
  if (status.ok() && verdict != "ok") return Status::Tagged(kStoreBroken, verdict);
  return status;
}

}  // namespace

Status CheckStore(const std::string& dbfile, bool thorough) {
  Result<std::unique_ptr<Db>> db = Db::OpenFile(dbfile);
  if (!db.ok()) return db.status();
  Status status = Read(**db, thorough);
  if (status.ok() && (*db)->ReadOnly()) {
    status = Status::Tagged(kStoreBroken, "attempt to write a readonly database");
  }
  (*db)->Close();
  return status;
}

}  // namespace qv
