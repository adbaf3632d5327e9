#pragma once
// The installation's configuration file, etc/qvslave.json beside vhs.db.
// Every key is optional; the defaults below are the production values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/json.h"
#include "util/status.h"

namespace qv {

// Time intervals in seconds. Production never changes them; tests shorten
// them through the "timings" object of the configuration file.
struct Timings {
  double keepalive_poll = 2;          // one header poll of the receive loop (15 of them)
  double read_body = 30;              // rest of a package after its first two bytes
  double write_deadline = 30;         // one package write
  double login_deadline = 30;         // TLS handshake, upgrade request and login
  double connect_timeout = 60;        // one TCP connect
  double local_addr_retry = 10;       // after each failed connect from a local address
  double cycle_retry = 10;            // after a failed cycle, a rejected login, a bad config
  double cycle_pause = 5;             // after a connection that ended normally
  double flush_interval = 5;          // minimum time between two flushes of site rebuilds
  double init_exit = 3;               // from the reply of "init" to the exit with status 99
  double reset_exit = 2;              // ... of "reset"
  double del_node_exit = 5;           // ... of "del_node"
  double reboot_exit = 3;             // ... of "reboot"
  double preload_sweep = 5;           // between two writes of the preload tasks' progress
  double preload_connect = 10;        // one connect to the local web server for a preload URL
  double preload_stall = 60;          // a preload request that receives nothing this long fails
  double log_cycle = 60;              // between two access-log cycles
  double log_pass_wait = 60;          // times the pass number, after a pass whose uploads failed
  double drill_idle = 10;             // defence-log poll while unconfigured or below 5 s
  double drill_produce = 3;           // from the web server's drill.log request to its upload
  double drill_retry = 5;             // after each failed defence-log upload
  double autoupdate_period = 104400;  // 29 hours between two self-updates
  double loopback_idle = 30;          // an idle loopback connection is closed after this
  double admin_connect = 5;    // one connect to the web server's admin interface or reload service
  double admin_exchange = 30;  // one whole exchange with either, connect included
  double reload_retry = 5;     // after a pass of owed reloads that left some owed
  double store_retry = 10;     // between two checks of a broken store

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
                      json::Field("preload_stall", &Timings::preload_stall),
                      json::Field("log_cycle", &Timings::log_cycle),
                      json::Field("log_pass_wait", &Timings::log_pass_wait),
                      json::Field("drill_idle", &Timings::drill_idle),
                      json::Field("drill_produce", &Timings::drill_produce),
                      json::Field("drill_retry", &Timings::drill_retry),
                      json::Field("autoupdate_period", &Timings::autoupdate_period),
                      json::Field("loopback_idle", &Timings::loopback_idle),
                      json::Field("admin_connect", &Timings::admin_connect),
                      json::Field("admin_exchange", &Timings::admin_exchange),
                      json::Field("reload_retry", &Timings::reload_retry),
                      json::Field("store_retry", &Timings::store_retry)};
  }
};

// The loopback endpoint's address unless the configuration names another.
inline constexpr std::string_view kDefaultLoopbackListen = "127.0.0.1:3319";

struct Config {
  std::string master_host;                       // Host of the master address record
  int64_t master_websocket = 0;                  // mode 0, 1 or 2
  std::string master_ca_file = "master_ca.pem";  // relative paths are taken from etc/
  std::optional<std::string> default_admin_password;
  std::string iptables_path = "/sbin/iptables";
  std::string ipset_path = "/usr/sbin/ipset";
  std::string date_path = "date";
  std::string loopback_listen = std::string(kDefaultLoopbackListen);
  std::string site_reload_address = "127.0.0.1:9911";  // the local site-reload service
  std::string geo_download_base;  // geo-list download server, "scheme://host"; none by default
  std::string monitor_prefix = "qv_monitor_";  // shared with the master's monitoring
  int64_t web_http_port = 80;  // the local web server, for preload URLs that name no port
  int64_t web_https_port = 443;
  int64_t loopback_connections = 256;  // open loopback connections at most
  // Access-log uploads: https://<host>:<port>/uploadtop, the host made from
  // the pattern with {uid}, {sub_domain} (setting "master_sub_domain") and
  // {domain} (log_service_domain) filled in.
  std::string log_upload_host = "{uid}{sub_domain}.{domain}";
  std::string log_service_domain = "log.cdn.example";
  int64_t log_upload_port = 3341;
  std::string upload_ca_file;                 // roots for log uploads; empty: the system's
  std::string drill_sign_word = "drill_log";  // shared with the defence-log upload service
  std::string update_base = "https://update.cdn.example";  // scheme and host of the updater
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
                      json::Field("loopback_connections", &Config::loopback_connections),
                      json::Field("log_upload_host", &Config::log_upload_host),
                      json::Field("log_service_domain", &Config::log_service_domain),
                      json::Field("log_upload_port", &Config::log_upload_port),
                      json::Field("upload_ca_file", &Config::upload_ca_file),
                      json::Field("drill_sign_word", &Config::drill_sign_word),
                      json::Field("update_base", &Config::update_base),
                      json::Field("timings", &Config::timings)};
  }

  std::string DefaultAdminPassword() const { return default_admin_password.value_or(""); }
};

// The first value the agent cannot work with (a mode other than 0, 1 or 2,
// a master_host that is not host:port, or two of them outside mode 2, a port
// out of range, a listen address without a port, a time below zero or above
// a year), named by its key.
Status ValidateConfig(const Config& config);

// What is legal but likely a mistake, one text per value, each naming its
// key: an empty master_host (then the address saved in last_addr.conf,
// `last_addr`, is used), a loopback_listen other hosts can reach, a domain
// left as the example configuration's placeholder.
std::vector<std::string> SuspectValues(const Config& config, std::string_view last_addr);

// The one reader of the file, for the agent and its tools: a missing file
// gives the defaults; a text that does not parse, a key the agent does not
// know (named with the nearest known one) or a value ValidateConfig refuses
// gives an error naming the key, followed by " (in <path>)".
Result<Config> ReadConfigFile(const std::string& path);

}  // namespace qv
