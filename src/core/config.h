#pragma once
// The installation's configuration file, etc/qvslave.json beside vhs.db.
// Every key is optional; the defaults below are the production values.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "util/json.h"
#include "util/status.h"

namespace qv {

// Time intervals in seconds. Production never changes them; tests shorten
// them through the "timings" object of the configuration file.
struct Timings {
  double keepalive_poll = 2;     // one header poll of the receive loop (15 of them)
  double read_body = 30;         // rest of a package after its first two bytes
  double write_deadline = 30;    // one package write
  double login_deadline = 30;    // TLS handshake, upgrade request and login
  double connect_timeout = 60;   // one TCP connect
  double local_addr_retry = 10;  // after each failed connect from a local address
  double cycle_retry = 10;       // after a failed cycle, a rejected login, a bad config
  double cycle_pause = 5;        // after a connection that ended normally
  double flush_interval = 5;     // minimum time between two flushes of site rebuilds
  double init_exit = 3;          // from the reply of "init" to the exit with status 99
  double reset_exit = 2;         // ... of "reset"
  double del_node_exit = 5;      // ... of "del_node"
  double reboot_exit = 3;        // ... of "reboot"
  double preload_sweep = 5;      // between two writes of the preload tasks' progress
  double preload_connect = 10;   // one connect to the local web server for a preload URL
  double preload_stall = 60;     // a preload request that receives nothing this long fails

  static constexpr auto Fields() {
    return std::tuple{json::Field("keepalive_poll", &Timings::keepalive_poll),
                      json::Field("read_body", &Timings::read_body),
                      json::Field("write_deadline", &Timings::write_deadline),
                      json::Field("login_deadline", &Timings::login_deadline),
                      json::Field("connect_timeout", &Timings::connect_timeout),
                      json::Field("local_addr_retry", &Timings::local_addr_retry),
                      json::Field("cycle_retry", &Timings::cycle_retry),
                      json::Field("cycle_pause", &Timings::cycle_pause),
                      json::Field("flush_interval", &Timings::flush_interval),
                      json::Field("init_exit", &Timings::init_exit),
                      json::Field("reset_exit", &Timings::reset_exit),
                      json::Field("del_node_exit", &Timings::del_node_exit),
                      json::Field("reboot_exit", &Timings::reboot_exit),
                      json::Field("preload_sweep", &Timings::preload_sweep),
                      json::Field("preload_connect", &Timings::preload_connect),
                      json::Field("preload_stall", &Timings::preload_stall)};
  }
};

struct Config {
  std::string master_host;                // Host of the master address record
  int64_t master_websocket = 0;           // mode 0, 1 or 2
  std::string master_ca_file = "master_ca.pem";  // relative paths are taken from etc/
  std::optional<std::string> default_admin_password;
  std::string iptables_path = "/sbin/iptables";
  std::string ipset_path = "/usr/sbin/ipset";
  std::string date_path = "date";
  std::string loopback_listen = "127.0.0.1:3319";
  std::string site_reload_address = "127.0.0.1:9911";  // the local site-reload service
  std::string geo_download_base;  // geo-list download server, "scheme://host"; none by default
  std::string monitor_prefix = "qv_monitor_";  // shared with the master's monitoring
  int64_t web_http_port = 80;    // the local web server, for preload URLs that name no port
  int64_t web_https_port = 443;
  Timings timings;

  static constexpr auto Fields() {
    return std::tuple{json::Field("master_host", &Config::master_host),
                      json::Field("master_websocket", &Config::master_websocket),
                      json::Field("master_ca_file", &Config::master_ca_file),
                      json::Field("default_admin_password", &Config::default_admin_password),
                      json::Field("iptables_path", &Config::iptables_path),
                      json::Field("ipset_path", &Config::ipset_path),
                      json::Field("date_path", &Config::date_path),
                      json::Field("loopback_listen", &Config::loopback_listen),
                      json::Field("site_reload_address", &Config::site_reload_address),
                      json::Field("geo_download_base", &Config::geo_download_base),
                      json::Field("monitor_prefix", &Config::monitor_prefix),
                      json::Field("web_http_port", &Config::web_http_port),
                      json::Field("web_https_port", &Config::web_https_port),
                      json::Field("timings", &Config::timings)};
  }

  // The master's root certificate file, made absolute from etc/.
  std::string MasterCaPath() const;
  std::string DefaultAdminPassword() const { return default_admin_password.value_or(""); }
};

// Reads the file; a missing file gives the defaults, an invalid one an error
// naming the file and the position.
Result<Config> ReadConfigFile(const std::string& path);

// The process-wide configuration, set once at start-up before any thread.
const Config& GetConfig();
void SetConfig(Config config);

std::string ConfigPath();  // etc/qvslave.json

}  // namespace qv
