// qvslave: the node agent. Start-up only; every step lives in its module.

#include <sys/stat.h>

#include <ctime>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/firewall.h"
#include "core/interrupt.h"
#include "core/run_dir.h"
#include "core/system_info.h"
#include "store/node_init.h"
#include "store/settings.h"
#include "util/log.h"

namespace {

constexpr const char* kVersion = "4.6.4";

void PrintBanner() {
  qv::Printf("qvslave %s (built with gcc %d.%d.%d)\n", kVersion, __GNUC__, __GNUC_MINOR__,
             __GNUC_PATCHLEVEL__);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &local);
  qv::Printf("time is [%s],os is [%s]\n", stamp, "linux");
}

// The diagnostic start modes; true when the process should end here.
bool RunTestMode(std::string_view arg) {
  if (arg == "-n") {
    qv::NetworkStatus net = qv::ReadNetworkStatus().value_or(qv::NetworkStatus{});
    qv::Printf("net work send [%d] recv [%d]\n", net.Send, net.Receive);
    return true;
  }
  return arg == "-t" || arg == "-v";
}

// The standard option parser with no options defined: any argument starting
// with "-" before the first plain one is rejected with status 2.
void ParseOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') return;
    if (arg == "--") return;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    name = name.substr(0, name.find('='));
    if (name != "h" && name != "help") {
      qv::WriteLog(qv::LogStream::kErr,
                   fmt::format("flag provided but not defined: -{}\n", name));
    }
    qv::ExitProcess(2, "Usage of qvslave:");
  }
}

void LoadConfigFile() {
  qv::Result<qv::Config> config = qv::ReadConfigFile(qv::ConfigPath());
  if (!config.ok()) qv::ExitProcess(2, config.status().message());
  if (!config->default_admin_password) {
    qv::Printf("warning: default_admin_password is not set in %s, using the empty password\n",
               qv::ConfigPath());
  }
  qv::SetConfig(std::move(config).value());
}

}  // namespace

int main(int argc, char** argv) {
  PrintBanner();
  if (argc > 1 && RunTestMode(argv[1])) qv::ExitProcess(0);
  ParseOptions(argc, argv);
  qv::InitRunDir(argv[0]);
  LoadConfigFile();
  qv::StartInterruptHandler();

  ::mkdir((qv::GetRunDir() + "/../cdn_home/").c_str(), 0755);
  qv::processSql();
  (void)qv::initDb();
  qv::InitIptables();
  (void)qv::LoadSetting();
  (void)qv::setSlaveLogDay();
  qv::Printf("start-up complete\n");
  qv::ExitProcess(0);
}
