#pragma once
// The defence-log shipper: at the interval the master configured, asks the
// web server to write its log-drill record (var/drill.log), compresses it and
// uploads it, signed with the node's key, to the address the master gave.
// A centre node (router_flag 1) ends the task for good.

#include <atomic>
#include <cstdint>
#include <string>

#include "core/counters.h"
#include "core/node.h"
#include "util/mutex.h"
#include "util/status.h"

namespace qv {

// One object for the process. setUrlAndFlag may be called from any thread
// while the task runs; the other members run on the task's thread.
class DefenceLogShipper {
 public:
  // `url`: the saved drill address; `dir`: where drill.log is written,
  // ending in "/"; upload attempts are counted in `counters`. The node and
  // the counters outlive the shipper.
  DefenceLogShipper(const Node& node, std::string url, std::string dir, Counters& counters);
  // drill.log in the node's var/ directory.
  DefenceLogShipper(const Node& node, std::string url, Counters& counters);

  // Takes the address, the interval in seconds (0 or less: send nothing)
  // and the key of a log-drill record. Never fails.
  Status setUrlAndFlag(const std::string& url, int64_t drill_auto, const std::string& skey);

  // The task body; returns only once the node is a centre node (or after
  // Stop).
  void WaylandLog();
  // Cuts the task's current sleep short for one cycle now, on the task's
  // thread; the interval starts again after it. False, and nothing more
  // starts, while a cycle is running. Never waits for the cycle.
  bool SendNow();
  // Ends WaylandLog at once if it sleeps, else after its cycle. Tests only:
  // the agent keeps the task for the life of the process.
  void Stop();

  // One cycle: has the web server write drill.log, then sends it.
  Status manage();
  // Compresses and uploads drill.log (four attempts), then deletes both
  // files whatever the uploads did; fails when they could not be deleted or
  // when no attempt got through.
  Status sendFile();
  // The address with the first "{uid}" filled in and the signed query;
  // empty when no address is set.
  std::string getUploadUrl();

 private:
  int64_t AutoSecond();
  void RunCycle();
  // Sleeps `seconds` or until SendNow or Stop; true when SendNow woke it.
  bool Sleep(double seconds);

  bool IsCenterNode() const { return node_.settings.Kind() == NodeKind::kCenter; }

  const Node& node_;
  const std::string dir_;
  Counters& counters_;
  std::atomic<bool> stop_{false};  // written under mutex_, so Sleep never misses it
  Mutex mutex_;
  CondVar wake_;
  bool send_now_ GUARDED_BY(mutex_) = false;
  bool cycling_ GUARDED_BY(mutex_) = false;
  std::string url_ GUARDED_BY(mutex_);
  int64_t auto_second_ GUARDED_BY(mutex_) = 0;
  std::string skey_ GUARDED_BY(mutex_);
};

}  // namespace qv
