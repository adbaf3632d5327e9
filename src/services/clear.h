#pragma once
// The start-up clean-up of the installation's var/ directory.

#include "core/node.h"
#include "util/status.h"

namespace qv {

// Removes every directory of ../var whose name is longer than one character
// (the one-character directories hold the sites' access logs; files stay),
// then reloads every site. A var/ that cannot be listed is returned as the
// error and nothing is reloaded; a directory that cannot be removed is
// printed and skipped.
Status Clear(const Node& node);

}  // namespace qv
