#pragma once
// File helpers. Generated files are replaced atomically so that a reader
// never sees a half-written file.

#include <sys/types.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace qv {

// The directories that gained or lost a name and are owed an fsync before
// the commit that records the change: a new name is durable only once its
// directory is. Each directory is synced once however many files changed.
// Belongs to one thread at a time.
class DirSync {
 public:
  // Records the file `path`, written or removed.
  void Add(const std::string& path) { paths_.push_back(path); }
  // The files recorded since the last Sync, oldest first.
  const std::vector<std::string>& paths() const { return paths_; }
  // Fsyncs the directory of every recorded file and forgets them; the first
  // failure.
  [[nodiscard]] Status Sync();

 private:
  std::vector<std::string> paths_;
};

// Fsyncs the directory `dir`.
Status SyncDir(const std::string& dir);

// Writes `content` to a temporary file beside `path`, fsyncs it, sets `mode`
// and renames it over `path`. The directory is recorded in `dirs`, or synced
// at once when `dirs` is null.
Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode = 0600,
                       DirSync* dirs = nullptr);

Result<std::string> ReadFile(const std::string& path);

// Prints why a removal failed; `err` is the errno of the unlink.
using RemoveFailed = std::function<void(const std::string& path, int err)>;

// Removes `path`; a missing file is success. A removed name's directory is
// recorded in `dirs`, or synced at once when `dirs` is null. A failed unlink
// is also told to `failed`, when given.
Status RemoveFile(const std::string& path, DirSync* dirs = nullptr,
                  const RemoveFailed& failed = nullptr);
// Removes a generated file at once, or owes its removal to the commit of a
// transaction. A failed unlink, whenever it happens, is reported to
// `failed`; a removal that cannot be owed is printed. Either error is
// returned when known at the call.
using FileRemover = std::function<Status(const std::string& path, const RemoveFailed& failed)>;
// The remover that unlinks at once and syncs the directory.
FileRemover RemoveNow();

// The one check for a name from outside (the master) that becomes part of a
// file name: refused when it could leave its directory (empty, starting with
// "..", or holding "/" or a NUL; "." and ".." are covered). The error names
// the command and the value.
Status CheckPathName(std::string_view command, std::string_view name);

// strerror text of errno, for messages.
std::string ErrnoText(int err);

}  // namespace qv
