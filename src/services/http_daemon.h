#pragma once
// The libmicrohttpd daemon behind the loopback endpoint and its limits: one
// thread per connection (polled, so descriptor numbers are not capped), the
// configured connection limit and idle time-out, and a bounded memory pool
// per connection. The endpoint and the benchmark's bare server both start
// theirs here, so they run alike.

#include <microhttpd.h>

#include <cstddef>
#include <string>

#include "core/config.h"
#include "util/status.h"

namespace qv {

// Bytes a connection may hold for its request line, header and read buffer.
inline constexpr size_t kConnectionMemory = 32 * 1024;

// A TCP socket listening on `listen` ("<IPv4 address>:<port>"; port 0 takes
// a free one). The error reads "listen tcp <listen>: <call>: <reason>".
Result<int> ListenTcp(const std::string& listen);

// Serves `handler` on the listening socket `fd`; the daemon owns the socket
// from then on (it is closed here when the daemon cannot start).
// `completed` runs as each request ends, to free its state. Stop the daemon
// with MHD_stop_daemon.
// The connection limit and idle time-out come from `config`.
Result<MHD_Daemon*> StartHttpDaemon(const Config& config, int fd,
                                    MHD_AccessHandlerCallback handler, void* handler_cls,
                                    MHD_RequestCompletedCallback completed);

// The local port of a running daemon.
int DaemonPort(MHD_Daemon* daemon);

}  // namespace qv
