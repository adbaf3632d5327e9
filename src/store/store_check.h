#pragma once
// Whether the store can be used as a database at all, whatever it holds.

#include <string>

#include "util/status.h"

namespace qv {

// Opens the store (a missing file is created, as by every opener) and reads
// it: with `thorough` SQLite's quick check of every page, else its header
// only. A failure is tagged as the handle's errors are (kStoreBroken,
// kStoreBusy); a file SQLite could open only read-only is broken.
Status CheckStore(const std::string& dbfile, bool thorough);

}  // namespace qv
