/*
 * Opens a listening TCP socket and runs an HTTP daemon on it. ListenTcp turns the configured text
 * into a bound socket, StartHttpDaemon hands that socket to libmicrohttpd together with the
 * limits, and DaemonPort reads back the port in use. They are called in that order, and a failure
 * in either of the first two leaves no socket open.
 */
#include "services/http_daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/config.h"

namespace qv {
namespace {

// Handlers draw images and read the database; well below the default 8 MiB.
constexpr size_t kThreadStack = 512 * 1024;
constexpr int kBacklog = 128;

Result<sockaddr_in> ParseAddress(const std::string& listen) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // With the colon at index 9, the address is the first 9 characters and the port starts at index
  // 10. Without a colon the port stays empty and the text is refused.
  size_t colon = listen.rfind(':');
  std::string port = colon == std::string::npos ? "" : listen.substr(colon + 1);
  char* end = nullptr;
  long number = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || number < 0 || number > 65535 ||
      inet_pton(AF_INET, listen.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    return Status::Error("listen tcp " + listen + ": not an IPv4 address and port");
  }
  addr.sin_port = htons(static_cast<uint16_t>(number));
  return addr;
}

}  // namespace

Result<int> ListenTcp(const std::string& listen) {
  Result<sockaddr_in> addr = ParseAddress(listen);
  if (!addr.ok()) return addr.status();
  // Close-on-exec keeps programs started by this process from inheriting the socket.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::Error("listen tcp " + listen + ": socket: " + std::strerror(errno));
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const char* call = nullptr;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    call = "bind";
  } else if (::listen(fd, kBacklog) != 0) {
    call = "listen";
  }
  if (call) {
    // The message is built before the close, which could overwrite errno.
    Status status =
        Status::Error("listen tcp " + listen + ": " + call + ": " + std::strerror(errno));
    ::close(fd);
    return status;
  }
  return fd;
}

Result<MHD_Daemon*> StartHttpDaemon(const Config& config, int fd,
                                    MHD_AccessHandlerCallback handler, void* handler_cls,
                                    MHD_RequestCompletedCallback completed) {
  // A configured limit of 0 or less becomes 1.
  auto limit = static_cast<unsigned>(std::max<int64_t>(1, config.loopback_connections));
  // The library counts whole seconds; zero would mean no time-out at all.
  auto idle = static_cast<unsigned>(std::max(1.0, std::ceil(config.timings.loopback_idle)));
  // The options are variadic, so each value must have the type the library reads: unsigned int for
  // the limit and time-out, size_t for the two sizes. The port argument of 0 is unused because the
  // listening socket is given.
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL, 0, nullptr,
      nullptr, handler, handler_cls, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT,
      limit, MHD_OPTION_CONNECTION_TIMEOUT, idle, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      kConnectionMemory, MHD_OPTION_THREAD_STACK_SIZE, kThreadStack, MHD_OPTION_NOTIFY_COMPLETED,
      completed, nullptr, MHD_OPTION_END);
  if (!daemon) {
    ::close(fd);
    return Status::Error("the HTTP server did not start");
  }
  return daemon;
}

// Asks the library for the port, so a caller that listened on port 0 learns which one was picked;
// 0 means the library gave no answer.
int DaemonPort(MHD_Daemon* daemon) {
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  return info ? info->port : 0;
}

}  // namespace qv
