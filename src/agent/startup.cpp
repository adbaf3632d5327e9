#include "agent/startup.h"

#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "agent/instance_lock.h"
#include "agent/master_con.h"
#include "agent/operator_tools.h"
#include "core/config.h"
#include "core/firewall.h"
#include "core/interrupt.h"
#include "core/version.h"
#include "rpc/query_all.h"
#include "services/clear.h"
#include "store/node_init.h"
#include "store/settings.h"
#include "util/log.h"

namespace qv {
namespace {

void PrintBanner() {
  Printf("qvslave %s (built with gcc %d.%d.%d)\n", kAgentVersion, __GNUC__, __GNUC_MINOR__,
         __GNUC_PATCHLEVEL__);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &local);
  Printf("time is [%s],os is [%s]\n", stamp, "linux");
}

// The diagnostic start modes; true when the process should end here.
bool RunTestMode(std::string_view arg) {
  if (arg == "-n") return RunNetworkMode() == 0;
  // Before the installation is read: a bare node, relative to the working
  // directory.
  if (arg == "-t") return RunSystemMode(Node()) == 0;
  return arg == "-v";
}

// The standard option parser with no options defined: any argument starting
// with "-" before the first plain one is rejected with status 2.
void ParseOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") return;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    name = name.substr(0, name.find('='));
    if (name != "h" && name != "help") {
      WriteLog(LogStream::kErr, fmt::format("flag provided but not defined: -{}\n", name));
    }
    ExitProcess(2, "Usage of qvslave:");
  }
}

void LoadConfigFile(Node& node) {
  std::string path = node.paths.ConfigFile();
  Result<Config> config = ReadConfigFile(path);
  if (!config.ok()) ExitProcess(2, config.status().message());
  if (!config->default_admin_password) {
    Printf("warning: default_admin_password is not set in %s, using the empty password\n", path);
  }
  node.config = std::move(config).value();
}

}  // namespace

int RunAgent(int argc, char** argv, const std::function<void(Registry&)>& extra) {
  BlockInterrupt();
  if (std::optional<int> tool = RunOperatorTool(argc, argv)) return *tool;
  PrintBanner();
  if (argc > 1 && RunTestMode(argv[1])) return 0;
  ParseOptions(argc, argv);
  // Lives until the process ends: StartEngine never returns.
  Node node(Paths::FromProgram(argv[0]));
  HoldInstallationLock(node.paths);  // before anything of the installation is written
  LoadConfigFile(node);
  StartInterruptHandler();

  ::mkdir(node.paths.Ssl().c_str(), 0755);
  MasterCon master(node);
  master.AwaitStoreAtStart();
  processSql(node.paths);
  (void)initDb(node);  // prints its failure and keeps the uid file for the next start
  InitIptables(node.config);
  if (Status loaded = LoadSetting(node); !loaded.ok()) {
    Printf("load setting err[%s]\n", loaded.message());
  }
  if (Status cleared = Clear(node); !cleared.ok()) Printf("clear var err[%s]\n", cleared.message());
  master.InitEngine(extra);
  master.StartTasks();
  master.StartEngine();
}

}  // namespace qv
