#include "core/node.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "util/strings.h"

namespace qv {
namespace {

std::string LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::vector<std::string> entries = Split(path ? path : "", ":");
  if (entries.back().empty()) entries.pop_back();  // a trailing ':' adds no entry
  for (const std::string& entry : entries) {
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

// With working directory /opt/qv, "bin/qvslave" gives the root "/opt/qv/bin/..". Relative names
// depend on that directory, so call this before changing it. Normalising is textual and follows no
// symbolic links.
Paths Paths::FromProgram(const char* argv0) {
  std::string program = argv0 ? argv0 : "";
  if (program.find('/') == std::string::npos) program = LookPath(program);
  return FromBinDir(DirName(std::filesystem::absolute(program).lexically_normal().string()));
}

std::string Node::MasterCaPath() const {
  const std::string& file = config.master_ca_file;
  if (!file.empty() && file.front() == '/') return file;
  return paths.Etc() + file;
}

}  // namespace qv
