#pragma once
// The TLS client under the master stream: it trusts exactly one configured
// root. The TCP layer beneath it is util/tcp.h.

#include <memory>
#include <string>

#include "util/tcp.h"

struct ssl_ctx_st;

namespace qv {

// A TLS client configuration that trusts exactly the certificates of the PEM
// file `ca_path` (no system roots), verifies the chain, sends no server name
// and compares no host name. "failed to parse root certificate" when the file
// holds no certificate.
using TlsContext = std::shared_ptr<ssl_ctx_st>;
Result<TlsContext> NewTlsContext(const std::string& ca_path);

// Wraps `tcp` in a TLS client. The handshake runs on the first read or write
// under that operation's deadline; its failure is permanent for the
// connection, so nothing is ever written in clear after it.
std::unique_ptr<Conn> TlsClient(std::unique_ptr<TcpConn> tcp, TlsContext context);

// Only the handshake of TlsClient, by `deadline`, then the connection is
// closed without a byte of its own sent.
Status TlsHandshake(std::unique_ptr<TcpConn> tcp, TlsContext context, Deadline deadline);

}  // namespace qv
