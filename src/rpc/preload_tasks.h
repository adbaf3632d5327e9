#pragma once
// URL preload tasks: the master's lists of URLs fetched through the node's
// own web server (ADD), purged from its cache (CLEAN) or looked up in it
// (CHECK), one task per add call, each in the thread of its call. Progress
// lives in memory and a recorder thread copies it into preload_url_task at
// every sweep; the master reads the table through the query call.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/node.h"
#include "rpc/rpc_context.h"
#include "store/node_tables.h"
#include "util/mutex.h"
#include "util/status.h"

namespace qv {

// Task statuses as stored and reported.
inline constexpr int64_t kPreloadRunning = 0;
inline constexpr int64_t kPreloadComplete = 1;
inline constexpr int64_t kPreloadFailed = 2;  // unknown flag, or interrupted by a restart
inline constexpr int64_t kPreloadCancelled = 3;
inline constexpr int64_t kPreloadCancelRequested = 4;

// "0001-01-01 00:00:00": the end time of a task that has not ended.
DateTime NoEndTime();

// The in-memory progress of one task.
struct preloadUrlTaskRecorder {
  int64_t success_num = 0;
  int64_t fail_num = 0;
  int64_t pre_success_num = 0;  // counts at the last write to the table
  int64_t pre_fail_num = 0;
  int64_t status = kPreloadRunning;
  DateTime end_time = NoEndTime();
  std::string success_indexs;  // positions of the successful URLs, joined by ","
};

// The shared task map with its lock and the recorder thread. One object,
// created by the agent and shared with the four services; thread-safe. The
// recorder thread runs while the map holds a task; destruction stops it.
// No web request or database call is made while the lock is held.
class PreloadTasks {
 public:
  // `node` outlives the tasks.
  explicit PreloadTasks(const Node& node) : node_(node) {}
  ~PreloadTasks();
  PreloadTasks(const PreloadTasks&) = delete;
  PreloadTasks& operator=(const PreloadTasks&) = delete;

  // Stores the row of task `id`; the error is the add call's reply message.
  Status savePreloadUrlTaskHandle(int64_t id);
  // Puts a new recorder under `id` and starts the recorder thread when it
  // is not running.
  std::shared_ptr<preloadUrlTaskRecorder> AddRecorder(int64_t id);
  // Works through the task's URLs ("urls" split at ","), in the caller's
  // thread; returns when the task has ended.
  void RunTask(int64_t id, preloadUrlTaskRecorder& recorder, const std::string& urls,
               const std::string& flag, const std::string& loaded_indexs);
  // Asks a running task to stop; an ended one keeps its outcome.
  void Cancel(int64_t id);
  bool HasRecorder(int64_t id) const;

 private:
  using Action = std::function<Status(const std::string& url)>;
  struct Pending;

  int64_t StatusOf(const preloadUrlTaskRecorder& recorder) const;
  // Sets the final status and the end time and prints the outcome.
  void End(int64_t id, preloadUrlTaskRecorder& recorder, int64_t status);
  bool EndIfCancelled(int64_t id, preloadUrlTaskRecorder& recorder);
  // Runs `action` on a non-empty URL and counts the outcome.
  void ProcessUrl(int64_t id, preloadUrlTaskRecorder& recorder, size_t position,
                  const std::string& url, const Action& action);
  // The "loaded_indexs" path: only the listed positions, with CHECK.
  void CheckLoaded(int64_t id, preloadUrlTaskRecorder& recorder,
                   const std::vector<std::string>& urls, const std::string& loaded);

  void RecorderLoop();
  // One sweep: writes the recorders that changed and drops those whose
  // final status is stored.
  void handleTaskRecord();
  std::vector<Pending> Due() const;
  void Written(const Pending& pending);

  const Node& node_;
  // Also guards the fields of every recorder handed out.
  mutable Mutex mutex_;
  std::map<int64_t, std::shared_ptr<preloadUrlTaskRecorder>> task_recorder_map_ GUARDED_BY(mutex_);
  bool recorder_running_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  CondVar wake_;
  std::thread recorder_ GUARDED_BY(mutex_);
};

namespace preload_rpc {

// Saves the task, answers and closes the exchange, then runs the task in the
// call's thread; without URLs it neither answers nor closes.
Reply Add(const RpcArgs& args, RpcContext& ctx);     // add_preload_url_task
Reply Query(const RpcArgs& args, RpcContext& ctx);   // get_preload_url_task
Reply Cancel(const RpcArgs& args, RpcContext& ctx);  // cancel_preload_url_task
Reply Delete(const RpcArgs& args, RpcContext& ctx);  // del_preload_url_task

}  // namespace preload_rpc

}  // namespace qv
