#include "site_bound.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "sqlite_writer.h"
#include "util/file.h"

namespace qv::bench {
namespace {

// The site build deletes each kind of row on its own.
constexpr int64_t kRowTypes[] = {0, 7};
constexpr const char* kDelete = "delete from vhost_info where vhost=? and type=?";
constexpr const char* kInsert =
    "insert into vhost_info (vhost,name,type,value,id) values (?,?,?,?,?)";

struct Statements {
  sqlite3_stmt* remove;
  sqlite3_stmt* insert;
};

Status ReplaceFile(const std::string& path, std::string_view content) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Status::Error("open " + tmp + ": " + ErrnoText(errno));
  bool written =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  bool synced = written && ::fsync(fd) == 0;
  ::close(fd);
  if (!synced || ::rename(tmp.c_str(), path.c_str()) != 0) {
    return Status::Error("write " + path + ": " + ErrnoText(errno));
  }
  return {};
}

Status WriteSite(Writer& writer, const Statements& st, const SitePlan& plan, const std::string& dir,
                 std::string_view filler) {
  for (int64_t type : kRowTypes) {
    if (Status s = writer.Run(st.remove, {plan.site, type}); !s.ok()) return s;
  }
  for (const InfoRow& row : plan.rows) {
    Status s = writer.Run(st.insert, {plan.site, row.name, row.type, row.value, row.id});
    if (!s.ok()) return s;
  }
  for (size_t i = 0; i < plan.file_sizes.size(); ++i) {
    std::string path = dir + plan.files[i] + ".bound";
    if (Status s = ReplaceFile(path, filler.substr(0, plan.file_sizes[i])); !s.ok()) return s;
  }
  return {};
}

Status WriteAll(Writer& writer, const std::vector<SitePlan>& plans, const std::string& dir,
                std::string_view filler) {
  Result<sqlite3_stmt*> remove = writer.Prepare(kDelete);
  if (!remove.ok()) return remove.status();
  Result<sqlite3_stmt*> insert = writer.Prepare(kInsert);
  if (!insert.ok()) return insert.status();
  Statements st{*remove, *insert};
  for (const SitePlan& plan : plans) {
    if (Status s = WriteSite(writer, st, plan, dir, filler); !s.ok()) return s;
  }
  return {};
}

}  // namespace

Stopwatch::Stopwatch() : wall_(std::chrono::steady_clock::now()), cpu_(std::clock()) {}

Span Stopwatch::Elapsed() const {
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count(),
          static_cast<double>(std::clock() - cpu_) / CLOCKS_PER_SEC};
}

Result<SiteBoundResult> RunSiteBound(const std::string& db_path, const std::vector<SitePlan>& plans,
                                     const std::string& dir) {
  SiteBoundResult result;
  size_t largest = 0;
  for (const SitePlan& plan : plans) {
    result.rows += static_cast<int64_t>(plan.rows.size());
    result.files += static_cast<int64_t>(plan.file_sizes.size());
    for (size_t size : plan.file_sizes) largest = std::max(largest, size);
  }
  const std::string filler(largest, 'x');

  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(db_path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
  Writer writer(handle);
  if (rc != SQLITE_OK) return Status::Error("open " + db_path + ": " + sqlite3_errstr(rc));

  Stopwatch watch;
  Status status = writer.Exec("BEGIN");
  if (status.ok()) status = WriteAll(writer, plans, dir, filler);
  if (status.ok()) status = writer.Exec("COMMIT");
  if (!status.ok()) return status;
  result.time = watch.Elapsed();
  return result;
}

}  // namespace qv::bench
