#include "rpc/preload_tasks.h"

#include <charconv>
#include <chrono>
#include <ctime>
#include <functional>
#include <utility>

#include "store/db.h"
#include "util/http.h"
#include "util/log.h"
#include "util/strings.h"
#include "webadmin/torvel.h"

namespace qv {
namespace {

using Action = std::function<Status(const std::string& url)>;
using CancelTest = std::function<bool()>;

constexpr char kCancelMessage[] = "node preload url task status is cancel.";

// A requested cancel is not final: the task has yet to notice it and settle its counts.
bool IsFinal(int64_t status) {
  return status == kPreloadComplete || status == kPreloadFailed || status == kPreloadCancelled;
}

// A client of the node's own web server for `url`: the URL's port, else the
// configured port of its scheme. The limits keep a silent server from
// holding a task for ever.
Result<myutils::HttpRequest> LocalRequest(const Config& config, const std::string& url) {
  Result<myutils::UrlParts> parts = myutils::ParseUrl(url);
  if (!parts.ok()) return parts.status();
  int64_t port = parts->port;
  if (port == 0) port = parts->scheme == "https" ? config.web_https_port : config.web_http_port;
  myutils::HttpRequest request;
  request.SetLocalClient(static_cast<int>(port), config.timings.preload_connect,
                         config.timings.preload_stall);
  return request;
}

// CHECK: is the URL in the cache?
Status checkCacheOfRequest(const Config& config, const std::string& url) {
  Result<myutils::HttpRequest> request = LocalRequest(config, url);
  if (!request.ok()) return request.status();
  // With only-if-cached, a cache that holds no copy answers with an error code and does not fetch
  // the URL, so the check does not fill the cache it is testing.
  Result<myutils::Result> reply = request->Head(url, {{"Cache-Control", "only-if-cached"}});
  if (!reply.ok()) return reply.status();
  if (reply->Code != 200) return Status::Errorf("check action, reponse code is [%d]", reply->Code);
  return {};
}

// CHECK on the node's own web server.
Action CheckAction(const Node& node) {
  return [&node](const std::string& url) { return checkCacheOfRequest(node.config, url); };
}

// ADD: fetch the URL through the cache, dropping the body as it arrives.
Status preloadUrl(const Config& config, const std::string& url, const CancelTest& cancelled) {
  Result<myutils::HttpRequest> request = LocalRequest(config, url);
  if (!request.ok()) return request.status();
  request->SetCancel(cancelled);
  Result<myutils::Response> reply = request->RawGet(url, {{"Accept-Encoding", "gzip, deflate, br"}},
                                                    [](std::string_view) { return true; });
  // A cancelled fetch comes back as a failed reply, so the test is asked again to tell a cancel
  // from a network error. ProcessUrl counts the URL as failed in both cases.
  if (!reply.ok()) return cancelled() ? Status::Error(kCancelMessage) : reply.status();
  if (reply->Code < 200 || reply->Code > 299) {
    return Status::Errorf("read action, reponse code is [%d]", reply->Code);
  }
  return {};
}

// CLEAN: purge the URL from the cache; nothing purged is a failure.
Status cleanUrl(const Node& node, const std::string& url) {
  Result<myutils::UrlParts> parts = myutils::ParseUrl(url);
  if (!parts.ok()) return parts.status();
  Result<uint64_t> count = newTorvel(node).ClearUrlCache("0" + parts->text);
  if (!count.ok()) return count.status();
  if (*count == 0) return Status::Errorf("clean url count[%d]", *count);
  return {};
}

// An unknown flag gives an empty function, which RunTask tests for before its loop. Only ADD takes
// the cancel test; CLEAN and CHECK finish the URL in hand before a cancel is noticed.
Action ActionFor(const Node& node, const std::string& flag, CancelTest cancelled) {
  if (flag == "ADD") {
    return [&node, cancelled = std::move(cancelled)](const std::string& url) {
      return preloadUrl(node.config, url, cancelled);
    };
  }
  if (flag == "CLEAN") return [&node](const std::string& url) { return cleanUrl(node, url); };
  if (flag == "CHECK") return CheckAction(node);
  return nullptr;
}

// A decimal integer, optionally signed, and nothing else.
Result<int64_t> ParseIndex(const std::string& text) {
  std::string_view digits = text;
  // from_chars accepts a minus but no plus, so one plus is removed by hand. "+5" gives 5, while
  // "+-5" and a lone "+" keep theirs and fail as invalid syntax.
  if (digits.starts_with('+') && digits.size() > 1 && digits[1] != '-') digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return Status::Errorf("parsing \"%s\": value out of range", text);
  }
  // The end test rejects trailing text: "3x" parses as 3 but stops before the "x".
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return Status::Errorf("parsing \"%s\": invalid syntax", text);
  }
  return value;
}

}  // namespace

DateTime NoEndTime() {
  DateTime time{};
  // tm_year counts from 1900, so -1899 is year 1; with tm_mon left at 0 the date is 1 January of
  // that year.
  time.tm_year = 1 - 1900;
  time.tm_mday = 1;
  return time;
}

// A recorder's state as read for one write to the table.
struct PreloadTasks::Pending {
  int64_t id;
  std::shared_ptr<preloadUrlTaskRecorder> recorder;
  // A copy made under the lock. The table can then be written without holding it, and Written
  // knows exactly which numbers were stored even if the live recorder has moved on.
  preloadUrlTaskRecorder seen;
};

// The thread is moved out under the lock but joined after its release, because the loop needs
// mutex_ to see stopping_ and joining with it held would deadlock. A sweep already writing
// finishes first.
PreloadTasks::~PreloadTasks() {
  std::thread recorder;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    recorder = std::move(recorder_);
  }
  wake_.notify_all();
  if (recorder.joinable()) recorder.join();
}

Status PreloadTasks::savePreloadUrlTaskHandle(int64_t id) {
  if (id < 1) return Status::Error("node task id < 1");
  Result<std::unique_ptr<Db>> db = Db::OpenFile(node_.paths.Db());
  if (!db.ok()) return Status::Error("add preload url task, open db failed");
  Status inserted = (*db)->Run(
      "insert into preload_url_task(id,start_time) values(?,datetime(?,'unixepoch','localtime'))",
      {id, node_.clock->Now()});
  if (!inserted.ok()) return Status::Error("add preload url task to db failed");
  return {};
}

std::shared_ptr<preloadUrlTaskRecorder> PreloadTasks::AddRecorder(int64_t id) {
  auto recorder = std::make_shared<preloadUrlTaskRecorder>();
  std::thread ended;
  {
    MutexLock lock(mutex_);
    // An id added again replaces its earlier recorder here. The earlier task still holds its own
    // pointer, and Written compares pointers so as not to erase the newer entry.
    task_recorder_map_[id] = recorder;
    if (!recorder_running_) {
      recorder_running_ = true;
      // A loop that stopped for lack of tasks leaves a thread object that is still joinable.
      // Assigning over it would terminate the process, so it is moved out first.
      ended = std::move(recorder_);
      recorder_ = std::thread(&PreloadTasks::RecorderLoop, this);
    }
  }
  if (ended.joinable()) ended.join();  // it has left its loop already
  return recorder;
}

// RunTask sees the mark between URLs, and an ADD also during a fetch through its cancel test. An
// id without a recorder is ignored.
void PreloadTasks::Cancel(int64_t id) {
  MutexLock lock(mutex_);
  auto found = task_recorder_map_.find(id);
  // A task that has ended keeps its outcome; its recorder only waits for
  // the sweep.
  if (found != task_recorder_map_.end() && !IsFinal(found->second->status)) {
    found->second->status = kPreloadCancelRequested;
  }
}

bool PreloadTasks::HasRecorder(int64_t id) const {
  MutexLock lock(mutex_);
  return task_recorder_map_.contains(id);
}

// mutex_ guards the fields of the recorders as well as the map, so a status is read through here
// even by the task that owns the recorder.
int64_t PreloadTasks::StatusOf(const preloadUrlTaskRecorder& recorder) const {
  MutexLock lock(mutex_);
  return recorder.status;
}

void PreloadTasks::End(int64_t id, preloadUrlTaskRecorder& recorder, int64_t status) {
  int64_t fail_num = 0;
  int64_t success_num = 0;
  {
    MutexLock lock(mutex_);
    recorder.status = status;
    recorder.end_time = node_.clock->LocalTime();
    fail_num = recorder.fail_num;
    success_num = recorder.success_num;
  }
  const char* format = status == kPreloadCancelled
                           ? "preload url task[%d] canceled, fail num[%d], success num[%d]\n"
                           : "preload url task[%d] complete, fail num[%d], success num[%d]\n";
  Printf(format, id, fail_num, success_num);
}

bool PreloadTasks::EndIfCancelled(int64_t id, preloadUrlTaskRecorder& recorder) {
  // The lock is released between this check and End. That is enough, because only the thread
  // running the task moves a status to a final one, and Cancel could only set the same request
  // again.
  if (StatusOf(recorder) != kPreloadCancelRequested) return false;
  End(id, recorder, kPreloadCancelled);
  return true;
}

void PreloadTasks::ProcessUrl(int64_t id, preloadUrlTaskRecorder& recorder, size_t position,
                              const std::string& url, const Action& action) {
  // An empty entry counts as neither success nor failure, but it still uses up its position in the
  // list.
  if (url.empty()) return;
  // Must run without the lock: a request can take long, and the cancel test of an ADD locks mutex_
  // itself.
  Status status = action(url);
  if (!status.ok()) {
    Printf("preload url task[%d], request url[%s] error[%s]\n", id, url, status.message());
  }
  MutexLock lock(mutex_);
  if (!status.ok()) {
    ++recorder.fail_num;
    return;
  }
  ++recorder.success_num;
  // Positions are joined by commas, so successes at 0 and 2 give "0,2", the form in which
  // CheckLoaded reads its own list.
  if (!recorder.success_indexs.empty()) recorder.success_indexs += ',';
  recorder.success_indexs += std::to_string(position);
}

void PreloadTasks::CheckLoaded(int64_t id, preloadUrlTaskRecorder& recorder,
                               const std::vector<std::string>& urls, const std::string& loaded) {
  std::vector<std::string> positions = Split(loaded, ",");
  {
    MutexLock lock(mutex_);
    // URLs missing from the list count as failed from the start: with 5 URLs and "0,3" the count
    // begins at 3, and checking positions 0 and 3 then adds to either count.
    recorder.fail_num = static_cast<int64_t>(urls.size()) - static_cast<int64_t>(positions.size());
  }
  for (const std::string& text : positions) {
    Result<int64_t> index = ParseIndex(text);
    if (!index.ok()) {
      Printf("check url cache task[%d], loaded index string[%s] conver to int error[%s]\n", id,
             text, index.status().message());
    } else if (*index < 0 || *index >= static_cast<int64_t>(urls.size())) {
      Printf("check url cache task[%d], loaded index[%d] >= urls max index[%d]\n", id, *index,
             urls.size());
    } else {
      size_t position = static_cast<size_t>(*index);
      ProcessUrl(id, recorder, position, urls[position], CheckAction(node_));
    }
  }
  End(id, recorder, kPreloadComplete);
}

void PreloadTasks::RunTask(int64_t id, preloadUrlTaskRecorder& recorder, const std::string& urls,
                           const std::string& flag, const std::string& loaded_indexs) {
  std::vector<std::string> list = Split(urls, ",");
  if (!loaded_indexs.empty()) return CheckLoaded(id, recorder, list, loaded_indexs);
  Action action = ActionFor(
      node_, flag, [this, &recorder] { return StatusOf(recorder) == kPreloadCancelRequested; });
  if (!action) {
    Printf("preload url task[%d] fail, unknown task flag[%s]\n", id, flag);
    MutexLock lock(mutex_);
    recorder.status = kPreloadFailed;
    recorder.end_time = node_.clock->LocalTime();
    return;
  }
  for (size_t position = 0; position < list.size(); ++position) {
    if (EndIfCancelled(id, recorder)) return;
    ProcessUrl(id, recorder, position, list[position], action);
  }
  if (!EndIfCancelled(id, recorder)) End(id, recorder, kPreloadComplete);
}

void PreloadTasks::RecorderLoop() {
  const auto sweep = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(node_.config.timings.preload_sweep));
  for (;;) {
    {
      MutexLock lock(mutex_);
      // The deadline is fixed before waiting, so a spurious wakeup resumes the same wait and does
      // not lengthen the sweep. The wait ends at the deadline or when stopping_ is set.
      auto deadline = std::chrono::steady_clock::now() + sweep;
      while (!stopping_ && wake_.wait_until(lock, deadline) == std::cv_status::no_timeout) {
      }
      if (stopping_) return;
      if (task_recorder_map_.empty()) {
        // Cleared under the same lock that found the map empty. AddRecorder therefore either
        // inserts before this test and keeps the loop alive, or sees false and starts a new
        // thread.
        recorder_running_ = false;
        break;
      }
    }
    // Called with the lock released, so tasks can go on counting during the database writes.
    handleTaskRecord();
  }
  Printf("preload url task recorder map len < 0, stop run.");
}

std::vector<PreloadTasks::Pending> PreloadTasks::Due() const {
  MutexLock lock(mutex_);
  std::vector<Pending> due;
  for (const auto& [id, recorder] : task_recorder_map_) {
    const preloadUrlTaskRecorder& r = *recorder;
    // Compares with the counts last stored: 5 successes against a stored 3 make a running task
    // due, while 5 against 5 spares a write. A task in any other status is due at each sweep until
    // it is dropped.
    bool grown = r.success_num > r.pre_success_num || r.fail_num > r.pre_fail_num;
    if (r.status != kPreloadRunning || grown) due.push_back({id, recorder, r});
  }
  return due;
}

void PreloadTasks::Written(const Pending& pending) {
  MutexLock lock(mutex_);
  // The decision rests on the status that was written, not the live one. A task that ended during
  // the write was stored as running, so it stays in the map until a later sweep stores its
  // outcome.
  if (IsFinal(pending.seen.status)) {
    auto found = task_recorder_map_.find(pending.id);
    if (found != task_recorder_map_.end() && found->second == pending.recorder) {
      task_recorder_map_.erase(found);
    }
  } else if (pending.seen.status == kPreloadRunning) {
    // Takes the stored counts, not the current ones: if 5 were written and the task has reached 7
    // since, the next sweep still finds growth. A requested cancel changes nothing here and stays
    // due.
    pending.recorder->pre_success_num = pending.seen.success_num;
    pending.recorder->pre_fail_num = pending.seen.fail_num;
  }
}

void PreloadTasks::handleTaskRecord() {
  std::vector<Pending> due = Due();
  if (due.empty()) return;
  Result<std::unique_ptr<Db>> db = Db::OpenFile(node_.paths.Db());
  if (!db.ok()) {
    Printf("record preload url task[%d], open db failed\n", due.front().id);
    // No recorder is touched, so the same work is due again at the next sweep.
    return;
  }
  for (const Pending& pending : due) {
    const preloadUrlTaskRecorder& r = pending.seen;
    // A running task stores only its counts and positions; any other status also stores the status
    // itself and the end time.
    Status status =
        r.status == kPreloadRunning
            ? preload_tasks::UpdatePreloadUrlTaskNum(**db, pending.id, r.success_num, r.fail_num,
                                                     r.success_indexs)
            : preload_tasks::UpdatePreloadUrlTask(**db, pending.id, r.success_num, r.fail_num,
                                                  r.end_time, r.status, r.success_indexs);
    if (!status.ok()) {
      Printf("record preload url task[%d] to db err[%s]\n", pending.id, status.message());
      // Skipping Written leaves the recorder due, so the write is tried again next sweep, and a
      // final outcome is not dropped from memory before it is stored.
      continue;
    }
    Written(pending);
  }
}

// --- the calls -------------------------------------------------------------------

namespace preload_rpc {
namespace {

// Every reply of these calls has a null result unless it carries the row.
Reply Answer(int64_t status, std::string msg) { return {status, std::move(msg), nullptr}; }

}  // namespace

Reply Add(const RpcArgs& args, RpcContext& ctx) {
  int64_t id = args.GetInt("node_task_id");
  std::string urls = args.GetString("urls");
  if (urls.empty()) {
    Printf("preload url task[%d], url is empty.\n", id);
    return Reply::None();
  }
  // Answered and closed before the task runs.
  Status saved = ctx.preload().savePreloadUrlTaskHandle(id);
  // A failed insert stops the call here, so a task runs only once its row exists for the sweeps to
  // update.
  if (!saved.ok()) {
    ctx.Send(Answer(kRpcError, saved.message()));
    ctx.Close();
    Printf("preload url task[%d], save task to db error[%s]\n", id, saved.message());
    return Reply::None();
  }
  ctx.Send(Answer(kRpcOk, "ok"));
  ctx.Close();
  PreloadTasks& tasks = ctx.preload();
  // This pointer keeps the recorder alive for the whole run, even if the id is added again and the
  // map lets go of it.
  std::shared_ptr<preloadUrlTaskRecorder> recorder = tasks.AddRecorder(id);
  // Blocks until the last URL is done or the task is cancelled, which is why the reply goes out
  // first.
  tasks.RunTask(id, *recorder, urls, args.GetString("flag"), args.GetString("loaded_indexs"));
  return Reply::None();
}

Reply Query(const RpcArgs& args, RpcContext& ctx) {
  int64_t id = args.GetInt("node_task_id");
  if (id < 1) return Answer(kRpcError, "query preload url task, node task id < 1");
  Result<std::unique_ptr<Db>> db = Db::OpenFile(ctx.node().paths.Db());
  if (!db.ok()) return Answer(kRpcError, "query preload url task, open db failed");
  PreloadUrlTaskDao task;
  Status read = preload_tasks::GetPreloadUrlTask(**db, id, task);
  (*db)->Close();
  if (!read.ok()) {
    Printf("query preload url task err[%s]\n", read.message());
    return Answer(read.Is(kNoRows) ? kRpcError : kRpcNotFound, read.message());
  }
  // Stored as running but no longer in memory: interrupted by a restart.
  if (task.Status == kPreloadRunning && !ctx.preload().HasRecorder(id)) {
    // Changes the reply only; the stored row keeps its running status.
    task.Status = kPreloadFailed;
  }
  return {kRpcOk, "ok", json::AnyValue::Encoded(preload_tasks::ToJson(task))};
}

Reply Cancel(const RpcArgs& args, RpcContext& ctx) {
  int64_t id = args.GetInt("node_task_id");
  if (id < 1) return Answer(kRpcError, "cancel preload url task, node task id < 1");
  // The answer is "ok" even for an unknown or ended task, and it does not wait for the task to
  // stop.
  ctx.preload().Cancel(id);
  return Answer(kRpcOk, "ok");
}

Reply Delete(const RpcArgs& args, RpcContext& ctx) {
  int64_t id = args.GetInt("node_task_id");
  if (id < 1) return Answer(kRpcError, "del preload url task, node task id < 1");
  Result<std::unique_ptr<Db>> db = Db::OpenFile(ctx.node().paths.Db());
  if (!db.ok()) return Answer(kRpcError, "del preload url task, open db failed");
  // An id without a row deletes nothing and still counts as success.
  Status deleted = (*db)->Run("delete from preload_url_task where id=?", {id});
  (*db)->Close();
  if (!deleted.ok()) {
    Printf("delete preload url task err[%s]\n", deleted.message());
    return Answer(kRpcError, "delete preload url task error");
  }
  return Answer(kRpcOk, "ok");
}

}  // namespace preload_rpc

}  // namespace qv
