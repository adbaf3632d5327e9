#include "render/publish.h"

#include <pugixml.hpp>

#include "util/file.h"
#include "util/log.h"

namespace qv {

const StatusTag kErrorBrokenFile{"broken file"};

Status createFile(const std::string& path, std::string_view content, DirSync* dirs) {
  return WriteFileAtomic(path, content, 0600, dirs);
}

Status PublishXmlFile(const std::string& path, std::string_view text, const std::string& owner,
                      mode_t mode, DirSync* dirs) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed =
      doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    Printf("keep last good file [%s] of [%s]: %s at offset %d\n", path, owner, parsed.description(),
           parsed.offset);
    return Status::Tagged(kErrorBrokenFile, fmt::sprintf("%s: %s at offset %d", path,
                                                         parsed.description(), parsed.offset));
  }
  return WriteFileAtomic(path, text, mode, dirs);
}

}  // namespace qv
