#include "agent/check.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/version.h"
#include "master/socket.h"
#include "master/tls.h"
#include "services/http_daemon.h"
#include "services/loopback.h"
#include "store/db.h"
#include "store/schema.h"
#include "store/settings.h"
#include "util/file.h"
#include "util/http.h"
#include "util/log.h"
#include "webadmin/torvel.h"

namespace qv {
namespace {

// The master's TLS handshake, connect included. No login follows it.
constexpr double kHandshakeSeconds = 3;
// The loopback endpoint's answer when it is held by some program.
constexpr double kLoopbackSeconds = 3;

// What a check reads and leaves: the node, and the notes of a check that
// passed with reservations.
struct CheckRun {
  Node& node;
  std::vector<std::string> warnings;
};

// `path` after the error, unless it already names it.
Status Naming(const std::string& path, Status status) {
  if (status.ok() || status.message().find(path) != std::string::npos) return status;
  return Status::Error(status.message() + " (" + path + ")");
}

std::string LastAddr(const Node& node) {
  Result<std::string> last = ReadFile(LastAddrPath(node.paths));
  return last.ok() ? *last : "";
}

Status CheckConfig(CheckRun& run) {
  Result<Config> config = ReadConfigFile(run.node.paths.ConfigFile());
  if (!config.ok()) return config.status();
  run.node.config = std::move(config).value();
  run.warnings = SuspectValues(run.node.config, LastAddr(run.node));
  return {};
}

// Read-only: the schema is never upgraded here, and the settings only come
// into memory for the checks after this one.
Status ReadDatabase(Node& node) {
  Result<std::unique_ptr<Db>> db = Db::OpenReadOnly(node.paths.Db());
  if (!db.ok()) return db.status();
  SettingMap settings;
  if (Status read = getAllSetting(**db, settings); !read.ok()) return read;
  node.settings.Replace(std::move(settings));
  Result<SchemaNumbers> schema = ReadSchemaNumbers(node.paths);
  if (!schema.ok()) return schema.status();
  if (schema->installed < schema->latest) {
    return Status::Error(
        fmt::format("schema number {}, the agent's is {}", schema->installed, schema->latest));
  }
  return {};
}

Status CheckDatabase(CheckRun& run) { return Naming(run.node.paths.Db(), ReadDatabase(run.node)); }

Status CheckMasterCa(CheckRun& run) {
  const std::string path = run.node.MasterCaPath();
  return Naming(path, NewTlsContext(path).status());
}

// The address the agent's next cycle tries: the configured one, else the
// last good one.
std::string MasterAddressToTry(const Node& node, bool upgrade) {
  std::string address =
      ChooseAddress({node.config.master_host, node.config.master_websocket}, upgrade);
  return address.empty() ? LastAddr(node) : address;
}

// Mode 1 front ends want the agent's upgrade request before TLS.
Status SendUpgrade(const Node& node, TcpConn& tcp, const std::string& address) {
  Timings timings = node.config.timings;
  timings.login_deadline = kHandshakeSeconds;
  EngineConfig cfg;
  cfg.Uid = node.settings.Int("master_uid");
  cfg.Sid = node.settings.Int("master_sid");
  cfg.Version = kAgentVersion;
  return UpgradeRequest(tcp, timings, cfg, address);
}

Status CheckMasterHandshake(CheckRun& run) {
  const Node& node = run.node;
  Result<TlsContext> context = NewTlsContext(node.MasterCaPath());
  if (!context.ok()) return context.status();
  const bool upgrade = node.config.master_websocket == 1;
  std::string address = MasterAddressToTry(node, upgrade);
  if (address.empty()) {
    return Status::Error("no master address: master_host is empty and " + LastAddrPath(node.paths) +
                         " holds none");
  }
  Deadline deadline = After(kHandshakeSeconds);
  Result<std::unique_ptr<TcpConn>> tcp = TcpConnect(address, "", kHandshakeSeconds);
  Status status = tcp.status();
  if (status.ok() && upgrade) status = SendUpgrade(node, **tcp, address);
  if (status.ok()) status = TlsHandshake(std::move(*tcp), std::move(*context), deadline);
  if (!status.ok()) return Status::Error(address + ": " + status.message());
  return {};
}

// Each address tried, the unix socket first, with how it ended; a reply's
// own error follows the exchange that brought it.
Status CheckAdmin(CheckRun& run) {
  std::vector<Torvel::Attempt> attempts;
  Torvel torvel = newTorvel(run.node);
  torvel.RecordAttempts(&attempts);
  Status info = torvel.GetInfo().status();
  if (info.ok() || attempts.empty()) return info;
  std::string text;
  for (const Torvel::Attempt& attempt : attempts) {
    if (!text.empty()) text += "; ";
    text += attempt.where + ": " + (attempt.status.ok() ? info : attempt.status).message();
  }
  return Status::Error(text);
}

Status CheckDirectories(CheckRun& run) {
  const Paths& paths = run.node.paths;
  for (const std::string& dir : {paths.Bin(), paths.Etc(), paths.Ext(), paths.Var(), paths.Ssl()}) {
    if (::access(dir.c_str(), W_OK) != 0) return Status::Error(dir + ": " + ErrnoText(errno));
  }
  return {};
}

// Free when it can be bound (and is let go at once); else whoever holds it
// must answer "/hello" as the agent does.
Status CheckLoopback(CheckRun& run) {
  const std::string& listen = run.node.config.loopback_listen;
  Result<int> fd = ListenTcp(listen);
  if (fd.ok()) {
    ::close(*fd);
    return {};
  }
  Result<myutils::Result> reply = myutils::HttpRequest()
                                      .SetLimits(kLoopbackSeconds, kLoopbackSeconds)
                                      .Get("http://" + listen + "/hello");
  if (reply.ok() && reply->Code == 200 && reply->Body == kHelloReply) return {};
  return Status::Error(listen + " is held by another program");
}

struct Check {
  const char* name;
  Status (*run)(CheckRun& run);
  bool needs_config;  // skipped when the configuration failed
};

// clang-format off
constexpr Check kChecks[] = {
    {"configuration",      CheckConfig,          false},
    {"database",           CheckDatabase,        false},
    {"master certificate", CheckMasterCa,        true},
    {"master handshake",   CheckMasterHandshake, true},
    {"admin interface",    CheckAdmin,           true},
    {"directories",        CheckDirectories,     false},
    {"loopback address",   CheckLoopback,        true},
};
// clang-format on

// One line per check: the diagnostics a check prints on its way (the admin
// client's, say) are dropped, its line tells what failed.
Status RunQuietly(const Check& check, CheckRun& run) {
  SetLogSink([](LogStream, std::string_view) {});
  Status result = check.run(run);
  SetLogSink(nullptr);
  return result;
}

}  // namespace

int RunCheck(Node& node) {
  int status = 0;
  bool config_ok = true;
  for (const Check& check : kChecks) {
    if (check.needs_config && !config_ok) {
      Printf("skipped %s: the configuration failed\n", check.name);
      continue;
    }
    CheckRun run{node, {}};
    Status result = RunQuietly(check, run);
    if (result.ok()) {
      Printf("ok   %s\n", check.name);
      for (const std::string& warning : run.warnings) Printf("WARN %s: %s\n", check.name, warning);
      continue;
    }
    Printf("FAIL %s: %s\n", check.name, result.message());
    status = 1;
    if (check.run == CheckConfig) config_ok = false;
  }
  return status;
}

}  // namespace qv
