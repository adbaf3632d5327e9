#pragma once
// The run directory: the directory of the running executable, from which
// every file of the agent is named.

#include <string>
#include <string_view>

namespace qv {

// Computes the run directory from argv[0] (looked up on PATH when it holds no
// slash, made absolute, last element removed) and remembers it together with
// the directory part of argv[0] exactly as invoked.
void InitRunDir(const char* argv0);
// Sets both directories directly (tests, tools).
void SetRunDir(const std::string& dir);

// No trailing slash.
const std::string& GetRunDir();
// Directory part of argv[0] as invoked, not made absolute ("." when none).
const std::string& GetInvokedDir();

// Directories beside the run directory, each ending in "/".
std::string EtcDir();  // ../etc/
std::string ExtDir();  // ../ext/
std::string VarDir();  // ../var/
std::string SslDir();  // ../cdn_home/

std::string DbPath();  // ../etc/vhs.db

}  // namespace qv
