#include "services/clear.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "util/log.h"
#include "webadmin/node_ops.h"

namespace qv {

namespace fs = std::filesystem;

Status Clear(const Node& node) {
  std::string dir = node.paths.Root() + "/var";
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return Status::Error("open " + dir + ": " + ec.message());
  for (const fs::directory_entry& entry : entries) {
    std::string name = entry.path().filename().string();
    // A symbolic link is not a directory here: the clean-up never follows one.
    if (name.size() <= 1 || !entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    fs::remove_all(entry.path(), ec);
    if (ec) Printf("remove file[%s] failed", name);
  }
  (void)ReloadVh(node, "");  // prints its outcome; the next reload catches up
  return {};
}

}  // namespace qv
