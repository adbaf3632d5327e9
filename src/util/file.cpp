#include "util/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qv {

std::string ErrnoText(int err) { return std::strerror(err); }

namespace {

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Records the change in `dirs`, or makes it durable now.
Status NoteNameChange(const std::string& path, DirSync* dirs) {
  if (dirs) {
    dirs->Add(path);
    return {};
  }
  return SyncDir(DirOf(path));
}

}  // namespace

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Status::Error("open " + dir + ": " + ErrnoText(errno));
  Status status;
  if (::fsync(fd) != 0) status = Status::Error("fsync " + dir + ": " + ErrnoText(errno));
  ::close(fd);
  return status;
}

Status DirSync::Sync() {
  std::set<std::string> dirs;
  for (const std::string& path : paths_) dirs.insert(DirOf(path));
  paths_.clear();
  Status first;
  for (const std::string& dir : dirs) {
    Status status = SyncDir(dir);
    if (first.ok()) first = status;
  }
  return first;
}

Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode,
                       DirSync* dirs) {
  // One fixed name per target: a write cut short by a kill leaves a single
  // temporary file, which the next write of the same target reuses.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Status::Error("open " + tmp + ": " + ErrnoText(errno));
  auto fail = [&](const char* what) {
    Status status = Status::Error(std::string(what) + " " + tmp + ": " + ErrnoText(errno));
    ::close(fd);
    ::unlink(tmp.c_str());
    return status;
  };
  for (size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Status::Error("close " + tmp + ": " + ErrnoText(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Status status = Status::Error("rename " + path + ": " + ErrnoText(errno));
    ::unlink(tmp.c_str());
    return status;
  }
  return NoteNameChange(path, dirs);
}

FileRemover RemoveNow() {
  return [](const std::string& path, const RemoveFailed& failed) {
    return RemoveFile(path, nullptr, failed);
  };
}

Status CheckPathName(std::string_view command, std::string_view name) {
  bool leaves = name.empty() || name == "." || name.starts_with("..") ||
                std::any_of(name.begin(), name.end(), [](char c) { return c == '/' || c == '\0'; });
  if (!leaves) return {};
  return Status::Error(fmt::format("{}: refused name [{}]: it would leave its directory", command,
                                   std::string(name.substr(0, name.find('\0')))));
}

// Plain reads: a stream would set up the C++ locale machinery, a sizeable
// part of libstdc++ kept mapped for good, for files read once at start-up.
Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Error("open " + path + ": " + ErrnoText(errno));
  struct stat info;
  std::string text(::fstat(fd, &info) == 0 && info.st_size > 0 ? info.st_size + 1 : 4096, '\0');
  size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(2 * text.size());
    ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      if (n < 0) return Status::Error("read " + path + ": " + ErrnoText(err));
      text.resize(used);
      return text;
    }
    used += static_cast<size_t>(n);
  }
}

Status RemoveFile(const std::string& path, DirSync* dirs, const RemoveFailed& failed) {
  if (::unlink(path.c_str()) == 0) return NoteNameChange(path, dirs);
  int err = errno;
  if (err == ENOENT) return {};
  if (failed) failed(path, err);
  return Status::Error("remove " + path + ": " + ErrnoText(err));
}

}  // namespace qv
