#pragma once
// The node context: installation paths, configuration, clock, settings
// cache and the operators' counters. Start-up creates one Node and hands it
// down by reference; it outlives every thread that uses it. Paths and
// configuration are set before any thread starts and only read afterwards;
// the settings cache and the counters lock themselves.

#include <string>

#include "core/config.h"
#include "core/counters.h"
#include "core/settings_cache.h"
#include "util/clock.h"

namespace qv {

// The installation tree: bin/, etc/, ext/, var/, cdn_home/ beneath one root.
class Paths {
 public:
  // `root` is kept as given, without a trailing slash.
  explicit Paths(std::string root = "./..") : root_(std::move(root)) {}
  // The tree above the directory holding the executable: argv[0] looked up
  // on PATH when it holds no slash, made absolute.
  static Paths FromProgram(const char* argv0);
  // The tree above `dir` (the executable's directory).
  static Paths FromBinDir(const std::string& dir) { return Paths(dir + "/.."); }

  const std::string& Root() const { return root_; }
  // Each ends in "/".
  std::string Bin() const { return root_ + "/bin/"; }
  std::string Etc() const { return root_ + "/etc/"; }
  std::string Ext() const { return root_ + "/ext/"; }
  std::string Var() const { return root_ + "/var/"; }
  std::string Ssl() const { return root_ + "/cdn_home/"; }

  std::string Db() const { return Etc() + "vhs.db"; }
  std::string ConfigFile() const { return Etc() + "qvslave.json"; }

 private:
  std::string root_;
};

struct Node {
  explicit Node(Paths paths = Paths(), Config config = Config(), const Clock& clock = Clock::Real())
      : paths(std::move(paths)), config(std::move(config)), clock(&clock) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  void Sleep(double seconds) const { clock->Sleep(seconds); }
  // The master's root certificate file, made absolute from etc/.
  std::string MasterCaPath() const;

  Paths paths;
  Config config;
  const Clock* clock;
  SettingsCache settings;
  // What the agent counts and times, shown at the loopback "/metrics";
  // counting leaves the node as it is, so a const node counts too.
  mutable Counters counters;
};

}  // namespace qv
