#pragma once
// The HTTP endpoint on the loopback interface that the node's web server
// calls: captcha images of the anti-CC challenge, the domain-validation
// value of a site's certificate ownership check, reports of addresses to
// block (forwarded to the master), two liveness checks, and for operators
// the counters ("/metrics") and the status page ("/status", "/status.json").
//
// Thread-safety: every connection is served on a thread of its own, so the
// report function is called from those threads and must be safe for that.
// Start and the destructor belong to the owner's thread.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/counters.h"
#include "core/node.h"
#include "services/captcha.h"
#include "util/status.h"

struct MHD_Connection;
struct MHD_Daemon;

namespace qv {

// What "/hello" answers: how the agent's own endpoint is told from another
// program on the loopback address.
inline constexpr std::string_view kHelloReply = "--ok--";

class LoopbackServer {
 public:
  // Sends the reported addresses on to the master (the engine's Report).
  using ReportFunc = std::function<Status(const std::string& ips)>;

  // The node outlives the server.
  LoopbackServer(const Node& node, ReportFunc report);
  // Also serves "/metrics", "/status" and "/status.json": `counters`
  // (which outlives the server) and the settings as they are at each
  // request; the status page counts its uptime from here.
  LoopbackServer(const Node& node, ReportFunc report, const Counters& counters);
  // Stops listening and waits for the requests in progress.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Serves on `listen` ("127.0.0.1:3319"; port 0 takes a free one) until
  // destroyed, with the connection limit and idle time-out of the
  // configuration. Call once. When it cannot listen it prints "failed to
  // listen port 3319,err=" and the error, and returns the error.
  Status Start(const std::string& listen);
  // The port served; 0 before a successful Start.
  int port() const { return port_; }

  struct Request;
  struct Reply;

 private:
  using Handler = std::function<Reply(const Request&)>;
  friend struct LoopbackCallbacks;

  // The handler of the request's path; "/" serves every unknown path.
  Reply Dispatch(const std::string& path, const Request& request) const;
  Reply Report(const Request& request) const;

  const Node& node_;
  ReportFunc report_;
  Captcha captcha_;
  std::map<std::string, Handler> routes_;  // exact path -> handler
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
};

}  // namespace qv
