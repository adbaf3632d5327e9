#pragma once
// The effects that applying some node-group items has besides their file:
// the HTTPS listener's certificate pair, a script module file, the log
// rotation settings. They run before the item's text is rendered, on the
// command thread.

#include <cstdint>
#include <functional>
#include <string>

#include "core/node.h"
#include "store/db.h"
#include "util/file.h"

namespace qv {

// What the node group hands to other parts of the agent.
struct NgApplyHooks {
  // The access-log retention of ".logrotate", for the log shipper; may be
  // empty (nothing to tell).
  std::function<void(int64_t days)> set_log_store_day;
};

// The certificate and key files of the node-group HTTPS listener (".https"),
// in the site-file directory.
std::string NodeGroupCertPath(const Paths& paths);
std::string NodeGroupKeyPath(const Paths& paths);

// Runs the effects of item `name` with `value`; false when no file is to be
// written for it (the value is refused, an effect failed, or the item has no
// file of its own). Items without effects return true.
bool ApplyNgItem(Node& node, const std::string& name, const std::string& value, Db& db,
                 const NgApplyHooks& hooks);
// True for ".js_module_extend", which writes its module file and no
// node-group file.
bool IsNgModuleItem(const std::string& name);

// Removes, through `remove`, the script module file that a
// ".js_module_extend" value names.
void deleteJSModuleExtendFile(const Paths& paths, const std::string& value,
                              const FileRemover& remove = RemoveNow());

}  // namespace qv
