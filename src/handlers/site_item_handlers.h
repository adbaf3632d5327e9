#pragma once
// The site items handled directly rather than through the access-rule file:
// the site's own certificate ("https") and its worker limits
// ("workerqueue"). `vhost` is always the site's ASCII name.

#include <cstdint>
#include <string>

#include "engine/job.h"

namespace qv {

// Writes the certificate pair from the item's value into the site row and
// the site-file directory, then asks for the whole-site rebuild. A value
// that does not decode changes nothing.
Status buildHttpsConfig(Job& job, const std::string& vhost, const std::string& value);
// Clears the site row's certificate columns and removes the pair.
Status delHttpsConfig(Job& job, const std::string& vhost);
// "<site>.server.crt" / ".server.key" in the site-file directory.
// `dirs` as for WriteFileAtomic.
Status createHttpsCrtFile(const Paths& paths, const std::string& vhost, const std::string& crt,
                          DirSync* dirs);
Status createHttpsKeyFile(const Paths& paths, const std::string& vhost, const std::string& key,
                          DirSync* dirs);
Status buildWorkQueue(Job& job, const std::string& vhost, int64_t maxWork, int64_t maxQueue);

}  // namespace qv
