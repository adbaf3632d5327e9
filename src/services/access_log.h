#pragma once
// The access-log shipper: the web server rotates each site's access log into
// var/<first letter>/; every cycle compresses the newest rotated log of each
// site, uploads it over HTTPS and deletes it, and deletes empty and expired
// files so the disk does not fill while uploads fail. A centre node
// (router_flag 1) compresses but does not upload.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>

#include "core/counters.h"
#include "core/node.h"
#include "util/status.h"

namespace qv {

// A rotated log chosen for sending.
struct LogFileInfo {
  std::string dir;  // its subdirectory, ending in "/"
  std::string name;
  std::time_t mod_time = 0;
};

// The state of one cycle: the log directory and, per site key, the newest
// rotated log of that site.
struct sendManage {
  std::string dir;
  std::map<std::string, LogFileInfo> loglist;
};

// Owned by the agent and run by one task; only SetLogStoreDay may be called
// from another thread. It reads the settings and the log retention afresh at
// each use.
class AccessLogShipper {
 public:
  // `dir` is the log directory, ending in "/"; uploads are counted in
  // `counters`. The node and the counters outlive the shipper.
  AccessLogShipper(const Node& node, std::string dir, Counters& counters);
  // The node's var/ directory.
  AccessLogShipper(const Node& node, Counters& counters);

  // The task body: a cycle every log_cycle seconds after the previous one
  // ended.
  [[noreturn]] void Run();
  // One turn of the task: a cycle, its error printed, then "SL".
  void RunCycle();
  // One cycle; fails when the node has no identity yet, the log directory
  // cannot be read, or the last pass still had logs it could not upload
  // (those are deleted all the same).
  Status initManage();

  // https://<host>:<port>/uploadtop?uid=..&sid=..&nid=..&vh=<key>&radio=..
  std::string getUploadUrl(const std::string& key) const;

  // The retention of rotated logs (counted in hours, see Expired); 7 until
  // set. Any thread: the node-group rotation item changes it while a cycle
  // may run.
  void SetLogStoreDay(int64_t days) { log_store_day_ = days; }

 private:
  Status manage(sendManage& m) const;
  Status readFile(sendManage& m) const;
  void readSubDir(sendManage& m, const std::string& sub) const;
  // Deletes an empty or expired file; keeps the newest rotated log per site.
  void readEntry(sendManage& m, const std::string& dir, const std::string& name) const;
  Status sendFile(sendManage& m, int pass) const;
  Status sendOne(const LogFileInfo& info, const std::string& key) const;
  static void delLog(const std::string& path);
  bool Expired(std::time_t mod_time) const;

  const Node& node_;
  const std::string dir_;
  Counters& counters_;
  std::atomic<int64_t> log_store_day_{7};
};

}  // namespace qv
