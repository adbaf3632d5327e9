#pragma once
// The log-drill record of the node group: the current record in memory,
// mirrored in etc/g_config.json (it holds the node's key: owner-only, and
// never printed), and log_drill.node.xml, the web server's drill rule.

#include <cstdint>
#include <functional>
#include <string>

#include "engine/job.h"
#include "master/records.h"
#include "util/mutex.h"
#include "util/status.h"

namespace qv {

// Hands the upload address, the interval and the key to the defence-log
// sender.
using DrillSender =
    std::function<Status(const std::string& url, int64_t drill_auto, const std::string& skey)>;

// etc/g_config.json of the installation.
std::string GConfigPath(const Paths& paths);

// Owned by the agent. Read may be called from any thread; the others run on
// the command thread (Load before the first connection).
class GConfigStore {
 public:
  // The node outlives the store.
  GConfigStore(const Node& node, DrillSender sender) : node_(node), sender_(std::move(sender)) {}

  // Reads the file into the current record; a missing or undecodable file
  // is reported and leaves the record as it was (empty at start).
  Status Load();
  // Makes `cfg` the current record and replaces the file (mode 0600).
  Status Save(const msg::GConfig& cfg);
  // The current record, an empty one before Load or Save.
  msg::GConfig Read() const;

  // Applies a record from the master: a new Seq replaces the record and the
  // drill rule and reloads the node group; either way the sender gets the
  // record in force.
  Status LoadGconfig(const msg::GConfig& remote);
  // Op 62.
  Status Gconfig(Job& job, const msg::Config& m);

 private:
  void SetCurrent(const msg::GConfig& cfg);

  const Node& node_;
  const DrillSender sender_;
  mutable Mutex mutex_;
  msg::GConfig current_ GUARDED_BY(mutex_);
};

}  // namespace qv
