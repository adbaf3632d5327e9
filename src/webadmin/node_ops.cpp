/*
 * Carries out reloads and queries against two local services and manages the switch file. The vh
 * operations and the version query each use a newly made Torvel client, while ReloadMServer has
 * its own one-request text exchange over TCP through ExchangeWithMServer. Outcomes are printed as
 * well as returned, except in torvelTelnet, which returns nothing, and where the mserver exchange
 * fails or its reply is too short: those errors are only returned.
 */
#include "webadmin/node_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "core/intval.h"
#include "store/settings.h"
#include "util/file.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/tcp.h"
#include "webadmin/torvel.h"
#include "wire/package.h"

namespace qv {

namespace {

// Prints the outcome of a reload: "torvel reload <what>=[name],success" or
// ",error=[..]".
Status PrintReload(const char* what, const std::string& name, Status status) {
  if (status.ok()) {
    Printf("torvel reload %s=[%s],success\n", what, name);
  } else {
    Printf("torvel reload %s=[%s],error=[%s]\n", what, name, status.message());
  }
  // Handed back unchanged, so that callers can print and return in one expression.
  return status;
}

// One request and the first read of the reply, within the admin limits: a
// service that accepts and never answers costs one exchange's time.
Result<std::string> ExchangeWithMServer(const Config& config, const std::string& request) {
  const Timings& timings = config.timings;
  // Started before the connect, so connecting uses up part of the exchange: with a limit of 5 s
  // and 2 s spent connecting, 3 s remain for request and reply.
  auto deadline = After(timings.admin_exchange);
  Result<std::unique_ptr<TcpConn>> conn =
      TcpConnect(config.site_reload_address, "", timings.admin_connect);
  if (!conn.ok()) return conn.status();
  (*conn)->SetDeadline(deadline);
  Status sent = wire::WriteAll(**conn, request);
  if (!sent.ok()) return sent;
  char buf[1024];
  Result<size_t> got = (*conn)->Read(buf, sizeof buf);
  if (!got.ok()) return got.status();
  // If the service closes without answering, Read gives 0 and this is an empty string, not an
  // error.
  return std::string(buf, *got);
}

}  // namespace

Status ReloadVh(const Node& node, const std::string& name) {
  return PrintReload("vh", name, newTorvel(node).ReloadVh(name));
}

Status ReloadVhAccess(const Node& node, const std::string& name) {
  return PrintReload("vh access", name, newTorvel(node).ReloadVhAccess(name));
}

Status ReloadMServer(const Config& config, const std::string& name) {
  Result<std::string> reply = ExchangeWithMServer(config, "reload " + name + "\r\n");
  if (!reply.ok()) return reply.status();
  std::vector<std::string> fields = Split(*reply, " ");
  if (fields.size() < 2) return Status::Errorf("reload mserver err [%s]", *reply);
  int64_t code = sfunc::Intval(fields[0]);
  int64_t count = sfunc::Intval(fields[1]);
  Printf("reload mserver [%s] code [%d] count [%d]\n", name, code, count);
  // Only the code decides the result; the count is just printed. A reply of "200 3" succeeds with
  // count 3.
  if (code != 200) return Status::Errorf("reload mserver err code [%s]", fields[0]);
  return {};
}

bool GetTorvelInfo(Node& node) {
  Result<Info> info = newTorvel(node).GetInfo();
  if (!info.ok()) {
    Printf("call get torvel info error=[%s]\n", info.status().message());
    return false;
  }
  Printf("torvel version=[%s]\n", info->Ret.Version);
  Status stored = UpdateSetting(node, "torvel_version", info->Ret.Version);
  // A failed save is only printed: the result tells whether the web server answered, and it did.
  if (!stored.ok()) Printf("save torvel version error=[%s]\n", stored.message());
  return true;
}

void torvelTelnet(const Paths& paths, bool remove) {
  Printf("change torvel telnet\n");
  std::string path = paths.Root() + "/manage.sec";
  if (remove) {
    ::unlink(path.c_str());
    return;
  }
  // O_TRUNC empties a file that already exists. Only its presence matters, so the descriptor is
  // closed at once.
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
}


}  // namespace qv
