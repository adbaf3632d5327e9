#pragma once
// File helpers. Generated files are replaced atomically so that a reader
// never sees a half-written file.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/status.h"

namespace qv {

// Writes `content` to a temporary file beside `path`, fsyncs it, sets `mode`
// and renames it over `path`.
Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode = 0600);

Result<std::string> ReadFile(const std::string& path);

// Removes `path`; a missing file is success.
Status RemoveFile(const std::string& path);

// The one check for a name from outside (the master) that becomes part of a
// file name: refused when it could leave its directory (empty, starting with
// "..", or holding "/" or a NUL; "." and ".." are covered). The error names
// the command and the value.
Status CheckPathName(std::string_view command, std::string_view name);

// strerror text of errno, for messages.
std::string ErrnoText(int err);

}  // namespace qv
