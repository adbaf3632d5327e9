#include "services/defence_log.h"

#include <chrono>
#include <ctime>
#include <thread>
#include <utility>

#include "util/file_object.h"
#include "util/log.h"
#include "util/text_util.h"
#include "webadmin/torvel.h"

namespace qv {
namespace {

constexpr char kDrillLog[] = "drill.log";
constexpr int kUploadAttempts = 4;

}  // namespace

DefenceLogShipper::DefenceLogShipper(const Node& node, std::string url, std::string dir,
                                     Counters& counters)
    : node_(node), dir_(std::move(dir)), counters_(counters), url_(std::move(url)) {}

DefenceLogShipper::DefenceLogShipper(const Node& node, std::string url, Counters& counters)
    : DefenceLogShipper(node, std::move(url), node.paths.Var(), counters) {}

Status DefenceLogShipper::setUrlAndFlag(const std::string& url, int64_t drill_auto,
                                        const std::string& skey) {
  // One lock covers all three fields, so getUploadUrl never pairs a new address with an old key.
  // The current sleep is not cut short: a new interval counts from the next pass of the loop.
  MutexLock lock(mutex_);
  url_ = url;
  auto_second_ = drill_auto;
  skey_ = skey;
  return {};
}

int64_t DefenceLogShipper::AutoSecond() {
  MutexLock lock(mutex_);
  return auto_second_;
}

void DefenceLogShipper::WaylandLog() {
  Printf("start wayland log task\n");
  bool requested = false;
  while (!IsCenterNode() && !stop_) {
    int64_t auto_second = AutoSecond();
    if (auto_second > 0 || requested) RunCycle();
    Printf("WL");
    // Intervals below 5 wait drill_idle instead: 3 or 0 gives drill_idle, 60 gives 60 seconds. A
    // true result runs the next cycle even when the interval is 0.
    requested =
        Sleep(auto_second < 5 ? node_.config.timings.drill_idle : static_cast<double>(auto_second));
  }
  if (IsCenterNode()) Printf("is center node. wayland exit\n");
}

bool DefenceLogShipper::SendNow() {
  MutexLock lock(mutex_);
  if (cycling_) return false;
  // The flag stays set until Sleep takes it, so a request made just before the sleep is not lost.
  send_now_ = true;
  wake_.notify_all();
  return true;
}

void DefenceLogShipper::Stop() {
  MutexLock lock(mutex_);
  stop_ = true;
  wake_.notify_all();
}

void DefenceLogShipper::RunCycle() {
  {
    // The lock is released before manage, so SendNow can see cycling_ and return without waiting.
    MutexLock lock(mutex_);
    cycling_ = true;
  }
  if (Status status = manage(); !status.ok()) Printf("%s\n", status.message());
  MutexLock lock(mutex_);
  cycling_ = false;
}

bool DefenceLogShipper::Sleep(double seconds) {
  // The deadline is fixed once, so a spurious wake-up does not lengthen the sleep.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  MutexLock lock(mutex_);
  while (!send_now_ && !stop_) {
    if (wake_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  return std::exchange(send_now_, false);
}

Status DefenceLogShipper::manage() {
  {
    MutexLock lock(mutex_);
    if (url_.empty()) return Status::Error("the send url is empty\n");
  }
  Printf("produce drill.log..\n");
  if (Status status = newTorvel(node_).LogDrill(); !status.ok()) return status;
  Printf("sleep 3 second to send dirll.log file..\n");
  node_.Sleep(node_.config.timings.drill_produce);
  return sendFile();
}

Status DefenceLogShipper::sendFile() {
  myutils::file log(kDrillLog, dir_);
  if (!log.IsFileExist()) return Status::Errorf("the file[%s] is not exist", kDrillLog);
  myutils::file gz(std::string(kDrillLog) + ".gz", dir_);
  if (Status status = log.GzFile(gz.FullPath()); !status.ok()) {
    return Status::Errorf("gz file err[%s]", status.message());
  }
  gz.ca_file = node_.config.upload_ca_file;
  std::string url = getUploadUrl();
  Status upload;
  for (int attempt = 1; attempt <= kUploadAttempts; ++attempt) {
    upload = gz.UploadFile(url);
    counters_.CountUpload(LogKind::kDefence, upload.ok(), std::time(nullptr), upload.message());
    if (upload.ok()) break;
    Printf("try[%d] %s,sleep 5 send..\n", attempt, upload.message());
    node_.Sleep(node_.config.timings.drill_retry);
  }
  if (Status status = gz.DeleteFile(); !status.ok()) return status;
  if (Status status = log.DeleteFile(); !status.ok()) return status;
  return upload;
}

std::string DefenceLogShipper::getUploadUrl() {
  std::string url, skey;
  {
    MutexLock lock(mutex_);
    url = url_;
    skey = skey_;
  }
  if (url.empty()) return "";
  int64_t uid = node_.settings.Int("master_uid");
  if (size_t at = url.find("{uid}"); at != std::string::npos) {
    url.replace(at, 5, std::to_string(uid));
  }
  // The key enters only the digest. With master_uid 7, "/{uid}/log" becomes "/7/log", and the MD5
  // of "7_<skey>_<drill_sign_word>" is sent as skey.
  std::string sign =
      myutils::GetMd5(fmt::format("{}_{}_{}", uid, skey, node_.config.drill_sign_word));
  return url + fmt::sprintf("?uid=%d&sid=%d&nid=%d&skey=%s", uid, node_.settings.Int("master_sid"),
                            node_.settings.Int("master_nid"), sign);
}

}  // namespace qv
