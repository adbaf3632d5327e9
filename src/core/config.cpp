#include "core/config.h"

#include <cerrno>
#include <sys/stat.h>

#include "core/run_dir.h"
#include "util/file.h"

namespace qv {
namespace {

Config& Global() {
  static Config config;
  return config;
}

}  // namespace

std::string Config::MasterCaPath() const {
  if (!master_ca_file.empty() && master_ca_file.front() == '/') return master_ca_file;
  return EtcDir() + master_ca_file;
}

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

const Config& GetConfig() { return Global(); }
void SetConfig(Config config) { Global() = std::move(config); }

std::string ConfigPath() { return EtcDir() + "qvslave.json"; }

}  // namespace qv
