#pragma once
// Test certificates: a self-signed CA and a server certificate signed by it.

#include <string>

#include "util/status.h"

namespace qv::sim {

// Writes ca.pem, ca.key, server.pem and server.key into `dir` (created if
// missing; keys with mode 0600). The server certificate names `cn`,
// "localhost", 127.0.0.1 and ::1. Every call makes fresh keys, so two
// directories hold unrelated CAs.
Status GenerateCerts(const std::string& dir, const std::string& cn);

}  // namespace qv::sim
