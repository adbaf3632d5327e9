#include "core/run_dir.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace qv {
namespace {

std::string& RunDir() {
  static std::string dir = ".";
  return dir;
}

std::string& InvokedDir() {
  static std::string dir = ".";
  return dir;
}

std::string LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream entries(path ? path : "");
  std::string entry;
  while (std::getline(entries, entry, ':')) {
    std::string candidate = (entry.empty() ? "." : entry) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void InitRunDir(const char* argv0) {
  std::string program = argv0 ? argv0 : "";
  InvokedDir() = DirName(program);
  if (program.find('/') == std::string::npos) program = LookPath(program);
  std::string absolute = std::filesystem::absolute(program).lexically_normal().string();
  RunDir() = DirName(absolute);
}

void SetRunDir(const std::string& dir) {
  RunDir() = dir;
  InvokedDir() = dir;
}

const std::string& GetRunDir() { return RunDir(); }
const std::string& GetInvokedDir() { return InvokedDir(); }

std::string EtcDir() { return RunDir() + "/../etc/"; }
std::string ExtDir() { return RunDir() + "/../ext/"; }
std::string VarDir() { return RunDir() + "/../var/"; }
std::string SslDir() { return RunDir() + "/../cdn_home/"; }
std::string DbPath() { return EtcDir() + "vhs.db"; }

}  // namespace qv
