#pragma once
// Node-group configuration: the items of the pseudo-site "." become files
// of the web server's node-wide configuration. Command thread only.

#include <string>

#include "handlers/ng_apply.h"
#include "store/db.h"
#include "util/file.h"
#include "util/status.h"

namespace qv {

// The path of item `name`'s file: "/" becomes "_"; a leading "." becomes the
// ending ".qv.xml", then a leading "_" the ending ".node.xml"; names starting
// "error_" lie in etc/, the others in ext/. A name that could leave its
// directory is refused.
Result<std::string> NgConfigFileName(const Paths& paths, const std::string& name);

// Writes the node-group file of item `name`; true when a file was written
// (then the node-group configuration needs a reload). Only a failed write is
// an error: a refused name, an empty or unknown item or a generated text that
// is not well-formed XML writes nothing and keeps the previous file. The
// item's effects (ng_apply) run first.
Result<bool> BuildNgConfigFile(Node& node, const std::string& name, const std::string& value,
                               Db& db, const NgApplyHooks& hooks);
// Removes the node-group file of item `name` through `remove` (".param" is
// rebuilt from the rows left); a missing file is no error.
Status RemoveNgConfigFile(Node& node, const std::string& name, Db& db, const FileRemover& remove);

// Applies an item named "." or "_" first and returns its text; empty when the
// item is unknown, skipped on a center node, its value does not decode or
// its effects failed.
std::string ngTemplateConfig(Node& node, const std::string& name, const std::string& value, Db& db,
                             const NgApplyHooks& hooks);
// Rewrites the ".param" file at `path` from the rows in the store, or
// removes it through `remove` when none is left.
Status delParamConfig(Node& node, Db& db, const std::string& path, const FileRemover& remove);

}  // namespace qv
