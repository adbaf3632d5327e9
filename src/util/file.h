#pragma once
// File helpers. Generated files are replaced atomically so that a reader
// never sees a half-written file.

#include <string>
#include <string_view>
#include <sys/types.h>

#include "util/status.h"

namespace qv {

// Writes `content` to a temporary file beside `path`, fsyncs it, sets `mode`
// and renames it over `path`.
Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode = 0600);

Result<std::string> ReadFile(const std::string& path);

// strerror text of errno, for messages.
std::string ErrnoText(int err);

}  // namespace qv
