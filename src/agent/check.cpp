#include "agent/check.h"

#include <unistd.h>

#include <memory>
#include <string>

#include "core/config.h"
#include "core/version.h"
#include "master/socket.h"
#include "master/tls.h"
#include "services/http_daemon.h"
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
// What the agent's "/hello" answers.
constexpr std::string_view kHelloReply = "--ok--";

Status CheckConfig(Node& node) {
  Result<Config> config = ReadConfigFile(node.paths.ConfigFile());
  if (!config.ok()) return config.status();
  if (Status valid = ValidateConfig(*config); !valid.ok()) return valid;
  node.config = std::move(config).value();
  return {};
}

// Read-only: the schema is never upgraded here, and the settings only come
// into memory for the checks after this one.
Status CheckDatabase(Node& node) {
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

Status CheckMasterCa(Node& node) { return NewTlsContext(node.MasterCaPath()).status(); }

// The address the agent's next cycle tries: the configured one, else the
// last good one.
std::string MasterAddressToTry(const Node& node, bool upgrade) {
  std::string address =
      ChooseAddress({node.config.master_host, node.config.master_websocket}, upgrade);
  if (!address.empty()) return address;
  Result<std::string> last = ReadFile(LastAddrPath(node.paths));
  return last.ok() ? *last : "";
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

Status CheckMasterHandshake(Node& node) {
  Result<TlsContext> context = NewTlsContext(node.MasterCaPath());
  if (!context.ok()) return context.status();
  const bool upgrade = node.config.master_websocket == 1;
  std::string address = MasterAddressToTry(node, upgrade);
  if (address.empty()) return Status::Error("no master address");
  Deadline deadline = After(kHandshakeSeconds);
  Result<std::unique_ptr<TcpConn>> tcp = TcpConnect(address, "", kHandshakeSeconds);
  Status status = tcp.status();
  if (status.ok() && upgrade) status = SendUpgrade(node, **tcp, address);
  if (status.ok()) status = TlsHandshake(std::move(*tcp), std::move(*context), deadline);
  if (!status.ok()) return Status::Error(address + ": " + status.message());
  return {};
}

Status CheckAdmin(Node& node) { return newTorvel(node).GetInfo().status(); }

Status CheckDirectories(Node& node) {
  const Paths& paths = node.paths;
  for (const std::string& dir : {paths.Bin(), paths.Etc(), paths.Ext(), paths.Var(), paths.Ssl()}) {
    if (::access(dir.c_str(), W_OK) != 0) return Status::Error(dir + ": " + ErrnoText(errno));
  }
  return {};
}

// Free when it can be bound (and is let go at once); else whoever holds it
// must answer "/hello" as the agent does.
Status CheckLoopback(Node& node) {
  const std::string& listen = node.config.loopback_listen;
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
  Status (*run)(Node& node);
};

// clang-format off
constexpr Check kChecks[] = {
    {"configuration", CheckConfig},
    {"database", CheckDatabase},
    {"master certificate", CheckMasterCa},
    {"master handshake", CheckMasterHandshake},
    {"admin interface", CheckAdmin},
    {"directories", CheckDirectories},
    {"loopback address", CheckLoopback},
};
// clang-format on

// One line per check: the diagnostics a check prints on its way (the admin
// client's, say) are dropped, its line tells what failed.
Status RunQuietly(const Check& check, Node& node) {
  SetLogSink([](LogStream, std::string_view) {});
  Status result = check.run(node);
  SetLogSink(nullptr);
  return result;
}

}  // namespace

int RunCheck(Node& node) {
  int status = 0;
  for (const Check& check : kChecks) {
    Status result = RunQuietly(check, node);
    if (result.ok()) {
      Printf("ok   %s\n", check.name);
    } else {
      Printf("FAIL %s: %s\n", check.name, result.message());
      status = 1;
    }
  }
  return status;
}

}  // namespace qv
