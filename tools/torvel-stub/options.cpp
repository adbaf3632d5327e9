/*
 * Turns the command line into a checked Options value, or into an exit status and a message.
 * ParseOptions goes through the arguments once, handing the password file and the TCP address to
 * their helpers and storing the other values itself. Only after that loop does it check what is
 * required and derive the defaults that depend on --root, so --root may come anywhere on the
 * command line. In the result, an empty `socket` or `tcp_host` means that this transport is not
 * served.
 */
#include "options.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace torvel_stub {
namespace {

// Printed as it stands, so line breaks and indentation here are the output. The --socket and --db
// defaults it names are set at the end of ParseOptions, and the two places have to change
// together.
constexpr const char* kHelp = R"(usage: torvel-stub --root DIR (--password PASS | --password-file FILE) [options]

Stands in for the web server's side of the agent's admin interface, for tests
and demos. Serves HTTP on the installation's unix socket (DIR/torvel.manage)
and optionally on a loopback TCP address, checks Basic authorisation, answers
every admin operation with an XML reply and records every call.

  --root DIR            installation root (reads DIR/etc/vhs.db, DIR/cdn_home,
                        DIR/ext, DIR/etc; writes DIR/var/drill.log)
  --socket PATH         unix socket to serve (default DIR/torvel.manage)
  --no-socket           do not serve a unix socket
  --tcp 127.0.0.1:PORT  also serve TCP on a loopback address
  --user USER           accepted user (default admin)
  --password PASS       accepted password
  --password-file FILE  accepted password, first line of FILE
  --db PATH             database read on reload_vh (default DIR/etc/vhs.db)
  --replies FILE        per-operation replies, re-read on every call (below)
  --record FILE         append one JSON line per call: transport, method, uri,
                        path, whm_call, params (admin_passwd masked),
                        authorized, code, and what the call read or wrote
  --exit-after SECONDS  exit by itself after SECONDS (default: run until
                        SIGTERM or SIGINT)
  --help                this text

Prints "torvel-stub ready" on stdout once listening.

Replies file: a JSON object keyed by operation (the whm_call, or the endpoint
file for calls without one, e.g. "format_disk_cache_dir.km"); each value may
hold
  "code"      HTTP status (default 200)
  "status"    the result element's status attribute (default "200")
  "fields"    children of the result element: "name": "text" | [..] (repeated)
              | {"-attr": "v", "#content": "text", "child": ...}
  "root"      root element name (default: the operation)
  "body"      the whole reply body, sent as is
  "malformed" true: send a body that is not XML
  "hang"      true: accept the call and answer nothing while the file says so
              (at most 10 minutes), then answer as usual
  "slow"      true: send the reply one byte a second
The entry "*" stands for every operation without an entry of its own. An
operation without an entry gets a plausible default reply; an unknown
operation gets status "404".

What the calls do beside replying (only when authorised and answered with
code 200 and status "200"):
  reload_vh              records the vhost and vhost_info rows of the site
                         named by "name" (every site without a name)
  reload_vh_access       records the site's cdn_home/<vh>.access.xml
  reload                 records the node-wide files of ext/ and etc/ whose
                         first line is "<!--#start N -->", in ascending N
  log_drill              writes var/drill.log
  change_admin_password  accepts admin_user/admin_passwd from then on
)";

bool ReadPasswordFile(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in) return false;
  // getline drops the newline; later lines of the file are not read.
  std::getline(in, out);
  return true;
}

// Writes into `options` before the checks, so after a false return its TCP fields may hold
// rejected values; the caller gives up then.
bool ParseTcp(std::string_view text, Options& options) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  options.tcp_host = std::string(text.substr(0, colon));
  options.tcp_port = std::atoi(std::string(text.substr(colon + 1)).c_str());
  in_addr addr{};
  // Traffic stays on the loopback network.
  return inet_pton(AF_INET, options.tcp_host.c_str(), &addr) == 1 &&
         (ntohl(addr.s_addr) >> 24) == 127 && options.tcp_port > 0 && options.tcp_port < 65536;
}

}  // namespace

// Returns nothing when the program should end at once, with `exit_status` 0 after --help and 2
// after an error; on success `exit_status` is left as it was.
std::optional<Options> ParseOptions(int argc, char** argv, int& exit_status) {
  Options options;
  bool no_socket = false;
  bool have_password = false;
  auto fail = [&](const std::string& message) {
    std::fprintf(stderr, "torvel-stub: %s (see --help)\n", message.c_str());
    exit_status = 2;
    return std::nullopt;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help") {
      std::fputs(kHelp, stdout);
      exit_status = 0;
      return std::nullopt;
    }
    // Options without a value are handled above the check for a following argument, or --no-socket
    // at the end of the line would be rejected.
    if (arg == "--no-socket") {
      no_socket = true;
      continue;
    }
    if (i + 1 >= argc) return fail("missing value for " + std::string(arg));
    std::string value = argv[++i];
    if (arg == "--root") {
      options.root = value;
    } else if (arg == "--socket") {
      options.socket = value;
    } else if (arg == "--tcp") {
      if (!ParseTcp(value, options)) return fail("--tcp needs 127.x.x.x:PORT");
    } else if (arg == "--user") {
      options.user = value;
    } else if (arg == "--password") {
      options.password = value;
      have_password = true;
    } else if (arg == "--password-file") {
      if (!ReadPasswordFile(value, options.password)) return fail("cannot read " + value);
      have_password = true;
    } else if (arg == "--db") {
      options.db = value;
    } else if (arg == "--replies") {
      options.replies = value;
    } else if (arg == "--record") {
      options.record = value;
    } else if (arg == "--exit-after") {
      // Zero or less means no limit: WaitForEnd then waits for a signal.
      options.exit_after = std::atoi(value.c_str());
    } else {
      return fail("unknown option " + std::string(arg));
    }
  }
  if (options.root.empty()) return fail("--root is required");
  if (!have_password) return fail("--password or --password-file is required");
  // Decided after the loop, so --no-socket wins over --socket in either order.
  if (no_socket) {
    options.socket.clear();
  } else if (options.socket.empty()) {
    options.socket = options.root + "/torvel.manage";
  }
  // Fails only for --no-socket without --tcp, as the socket has its default by now.
  if (options.socket.empty() && options.tcp_host.empty()) return fail("nothing to serve");
  if (options.db.empty()) options.db = options.root + "/etc/vhs.db";
  return options;
}

}  // namespace torvel_stub
