#pragma once
// The file object of the log shipping and configuration writers: a file named
// by its directory and its name, with create, write, delete, gzip and upload.
// Objects are plain values; an operation keeps nothing open once it returns
// (except the file CreateFile hands back).

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/status.h"

namespace qv::myutils {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct file {
  file(std::string name, std::string dir)
      : filename(std::move(name)), dir_path(std::move(dir)) {}

  std::string filename;
  std::string dir_path;  // ends with "/": the full path is dir_path + filename
  // Tests only: a PEM file of roots that UploadFile trusts in place of the
  // system's.
  std::string ca_file;

  std::string FullPath() const { return dir_path + filename; }

  // True when dir_path exists and is a directory.
  bool IsDirExist() const;
  // True when the full path exists.
  bool IsFileExist() const;
  // Creates dir_path and its missing parents with mode 0755.
  Status CreateDir() const;
  // Creates dir_path when needed, then opens the full path for reading and
  // writing, created or truncated, mode 0666 (less the umask).
  qv::Result<FilePtr> CreateFile() const;
  // Removes the full path; a missing file is success.
  Status DeleteFile() const;
  // Replaces the file with `content`, mode 0600, atomically.
  Status Write(std::string_view content) const;
  // Writes one gzip member holding the whole file into `dstfile` (created or
  // truncated, mode 0600 when created) and prints
  // "gzfile[%s] copy size [%d]\n".
  Status GzFile(const std::string& dstfile) const;
  // POSTs the file over the TLS-capable client as multipart/form-data with
  // the one part "upfile". Prints "upload file [%s] to url[%s]" and then
  // "response %s\n" with the reply body; any HTTP status is success. Nothing
  // is sent when the file cannot be read.
  Status UploadFile(const std::string& url) const;
};

}  // namespace qv::myutils
