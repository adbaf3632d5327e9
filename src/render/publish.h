#pragma once
// The one writer of generated files: every file is replaced atomically (mode
// 0600 unless the web server's layout says otherwise), and an XML file only when it is well-formed,
// so the web server never reads a half-written or broken file.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/file.h"
#include "util/status.h"

namespace qv {

// The generated text was not well-formed XML; the previous file is kept and
// the caller should not reload.
extern const StatusTag kErrorBrokenFile;

// Replaces `path` with `content` (mode 0600). `dirs` as for WriteFileAtomic.
Status createFile(const std::string& path, std::string_view content, DirSync* dirs = nullptr);

// Replaces `path` with `text` (mode `mode`) when pugixml's default (non-validating) parser
// accepts it. Otherwise keeps the previous file, prints one line naming
// `owner` (the site or module the file belongs to), the parser's message and
// the offset, and returns an error tagged kErrorBrokenFile.
Status PublishXmlFile(const std::string& path, std::string_view text, const std::string& owner,
                      mode_t mode = 0600, DirSync* dirs = nullptr);

}  // namespace qv
