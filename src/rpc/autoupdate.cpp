#include "rpc/autoupdate.h"

#include <thread>

#include "core/version.h"
#include "util/file_object.h"
#include "util/http.h"
#include "util/log.h"
#include "util/subprocess.h"
#include "webadmin/torvel.h"

namespace qv {
namespace {

constexpr char kUpdateRunning[] = "正在升级中";

// Lowers the running count when a run ends, whichever way.
class RunGuard {
 public:
  explicit RunGuard(std::atomic<int32_t>& count) : count_(count) {}
  ~RunGuard() { count_.fetch_sub(1); }
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;

 private:
  std::atomic<int32_t>& count_;
};

}  // namespace

// The web server's texts cannot add or change parameters of the address.
std::string UpdateAddress(const Config& config, int64_t uid, const InfoResult& info, int m) {
  using myutils::EscapeQueryValue;
  return config.update_base +
         fmt::sprintf("/config.php?uid=%d&type=%s&os=%s&f=%s&m=%d&ver=%s", uid,
                      EscapeQueryValue(info.Type), EscapeQueryValue(info.Os),
                      EscapeQueryValue(info.Update_code), m, kAgentVersion);
}

void AutoUpdater::TimeSleepAutoUpdate() {
  for (;;) {
    Printf("\t start time sleep auto update");
    node_.Sleep(node_.config.timings.autoupdate_period);
    Status started = AutoupdateThread(0);
    if (!started.ok()) {
      Printf("\tstart auto update err[%s].,the next time will after 29 hours ..\n",
             started.message());
    }
  }
}

Status AutoUpdater::AutoupdateThread(int m) {
  int32_t idle = 0;
  if (!autoupdate_count_.compare_exchange_strong(idle, 1)) return Status::Error(kUpdateRunning);
  int64_t uid = node_.settings.Int("master_uid");
  std::thread([self = shared_from_this(), m, uid] { self->Download(m, uid); }).detach();
  return {};
}

void AutoUpdater::Download(int m, int64_t uid) {
  RunGuard guard(autoupdate_count_);
  Printf("autoupdate now...\n");
  Result<Info> info = newTorvel(node_).GetInfo();
  if (!info.ok()) {
    Printf("\tautoupdate get torvel info error%s", info.status().message());
    return;
  }
  const std::string& home = info->Ret.Torvel_home;
  bool on_linux = info->Ret.Os == "linux";
  Status downloaded = RunCommand(home + (on_linux ? "bin/autoupdate" : "bin/autoupdate.exe"),
                                 {home, UpdateAddress(node_.config, uid, info->Ret, m), "down"});
  if (!downloaded.ok()) Printf("\tautoupdate download failed,err[%s]", downloaded.message());

  // The updater leaves this file only when it has something to install.
  if (!myutils::file(".autoupdate2.conf", home + "/").IsFileExist()) {
    Printf("\tautoupdate autoupdate2.conf is not found");
    return;
  }
  Status installed =
      RunCommand(home + (on_linux ? "/bin/autoupdate" : "/bin/autoupdate.exe"),
                 {home, on_linux ? home + "/bin/torvel --reboot" : "torvel", "install"});
  if (!installed.ok()) Printf("\tautoupdate exec install error[%s]---\n", installed.message());
  Printf("\tautoupdate end,os exit...");
  // The run stays counted until the process ends, so no request in between
  // starts a second one over the fresh installation.
  autoupdate_count_.fetch_add(1);
  exit_();
}

Reply Autoupdate(const RpcArgs& /*args*/, RpcContext& ctx) {
  Status started = ctx.updater().AutoupdateThread(1);
  return {kRpcOk, started.ok() ? "success" : started.message()};
}

}  // namespace qv
