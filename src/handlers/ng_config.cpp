#include "handlers/ng_config.h"

namespace qv {

// The node-group generators are not part of this build yet: items are
// stored and no file is written.
Result<bool> BuildNgConfigFile(const std::string&, const std::string&, Db&) { return false; }
Status RemoveNgConfigFile(const std::string&, Db&) { return {}; }

}  // namespace qv
