#pragma once
// Node-group configuration: the items of the pseudo-site "." become files
// of the web server's node-wide configuration.

#include <string>

#include "store/db.h"
#include "util/status.h"

namespace qv {

// Writes the node-group file of item `name`; true when a file was written
// (then the node-group configuration needs a reload).
Result<bool> BuildNgConfigFile(const std::string& name, const std::string& value, Db& db);
// Removes the node-group file of item `name`.
Status RemoveNgConfigFile(const std::string& name, Db& db);

// Removes the script module file that a ".js_module_extend" value names.
void deleteJSModuleExtendFile(const std::string& value);

}  // namespace qv
