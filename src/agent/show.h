#pragma once
// "qvslave show SITE": what the store holds for a site and whether its
// access-rule file on disk is the one the store makes now. Only reads.

#include <string>

#include "core/node.h"

namespace qv {

// Prints the site's rows (every secret masked), its pending rebuild and
// owed reload, the access-rule file rendered from the store and a unified
// diff against the file on disk. 0 when the two agree, 1 when they differ,
// 2 for a site the store does not hold, a name that cannot name a file, or
// a store or diff that cannot be read.
int RunShow(Node& node, const std::string& site);

}  // namespace qv
