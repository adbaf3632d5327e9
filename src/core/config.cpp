#include "core/config.h"

#include <cerrno>
#include <sys/stat.h>

#include "util/file.h"

namespace qv {
Result<Config> ReadConfigFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Config{};
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.status();
  Config config;
  Status status = json::Decode(*text, config);
  if (!status.ok()) return Status::Error("configuration file " + path + ": " + status.message());
  return config;
}

}  // namespace qv
