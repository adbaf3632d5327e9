#include "agent/store_watch.h"

#include <ctime>
#include <string>

#include "store/db.h"
#include "store/store_check.h"
#include "util/log.h"

namespace qv {

bool AwaitStore(const Node& node, bool thorough, const std::function<void()>& before_wait) {
  const std::string path = node.paths.Db();
  for (bool waited = false;; waited = true) {
    Status status = CheckStore(path, thorough);
    if (!status.Is(kStoreBroken)) {
      node.counters.SetStoreOk();
      return waited;
    }
    std::string error = RedactSecrets(path + ": " + status.message());
    node.counters.CountStoreBroken(error, std::time(nullptr));
    Printf("store broken, not a usable database [%s], next check in %ss\n", error,
           fmt::format("{}", node.config.timings.store_retry));
    if (before_wait) before_wait();
    node.Sleep(node.config.timings.store_retry);
  }
}

}  // namespace qv
