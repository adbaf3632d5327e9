/*
 * Repeats a site build's writes with as little around them as possible. Begin opens the store,
 * prepares both statements and starts one transaction; Write then runs once per site, replacing
 * its rows and putting filler files beside the real ones; Commit ends the transaction. A bound
 * destroyed before Commit loses its row changes, but files already renamed stay.
 */
#include "site_bound.h"

#include <fcntl.h>
#include <unistd.h>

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

// The sync comes before the rename, so `path` holds either its old content or the complete new
// one. A short write counts as a failure and skips both.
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

}  // namespace

Stopwatch::Stopwatch() : wall_(std::chrono::steady_clock::now()), cpu_(std::clock()) {}

Span Stopwatch::Elapsed() const {
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count(),
          static_cast<double>(std::clock() - cpu_) / CLOCKS_PER_SEC};
}

SiteBound::SiteBound(std::unique_ptr<Writer> writer, std::string dir)
    : writer_(std::move(writer)), dir_(std::move(dir)) {}

// Defined here because the header only declares Writer, and unique_ptr needs the complete type to
// delete it.
SiteBound::~SiteBound() = default;

Result<std::unique_ptr<SiteBound>> SiteBound::Begin(const std::string& db_path,
                                                    const std::string& dir) {
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(db_path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
  // The writer takes the handle before `rc` is checked, since SQLite usually hands one back even
  // when opening fails, and it must still be closed.
  auto writer = std::make_unique<Writer>(handle);
  if (rc != SQLITE_OK) return Status::Error("open " + db_path + ": " + sqlite3_errstr(rc));
  // The agent's durability.
  if (Status s = writer->Exec("PRAGMA synchronous=EXTRA"); !s.ok()) return s;
  Result<sqlite3_stmt*> remove = writer->Prepare(kDelete);
  if (!remove.ok()) return remove.status();
  Result<sqlite3_stmt*> insert = writer->Prepare(kInsert);
  if (!insert.ok()) return insert.status();
  if (Status begun = writer->Exec("BEGIN"); !begun.ok()) return begun;
  std::unique_ptr<SiteBound> bound(new SiteBound(std::move(writer), dir));
  bound->remove_ = *remove;
  bound->insert_ = *insert;
  return bound;
}

Status SiteBound::Write(const SitePlan& plan) {
  for (int64_t type : kRowTypes) {
    if (Status s = writer_->Run(remove_, {plan.site, type}); !s.ok()) return s;
  }
  for (const InfoRow& row : plan.rows) {
    Status s = writer_->Run(insert_, {plan.site, row.name, row.type, row.value, row.id});
    if (!s.ok()) return s;
  }
  for (size_t i = 0; i < plan.files.size(); ++i) {
    // The filler only grows. For sizes 300, 1200 and 500 it is filled twice, and the third file
    // takes the first 500 bytes.
    if (filler_.size() < plan.file_sizes[i]) filler_.assign(plan.file_sizes[i], 'x');
    std::string_view content(filler_.data(), plan.file_sizes[i]);
    if (Status s = ReplaceFile(dir_ + plan.files[i] + ".bound", content); !s.ok()) return s;
  }
  return {};
}

// The agent syncs the directory of the files it replaced before its commit.
Status SiteBound::Commit() {
  if (Status synced = SyncDir(dir_); !synced.ok()) return synced;
  return writer_->Exec("COMMIT");
}

}  // namespace qv::bench
