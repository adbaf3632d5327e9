#pragma once
// The records carried in package bodies, the Message interface and the
// decoding of a received body by op.
//
// Every record declares its JSON members once (Fields()); that declaration
// drives both decoding and encoding (util/json.h). Records live in namespace
// qv::msg because several share their names with the handlers that consume
// them (AddVhost, Redirect, ...) and with the engine's own types.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "util/json.h"

namespace qv::msg {

using json::Embed;
using json::Field;

// Heads most records; its keys are promoted into the record's object.
struct Common {
  int64_t op_uid = 0;
  std::string op_ip;
  static constexpr auto Fields() {
    return std::tuple{Field("op_uid", &Common::op_uid), Field("op_ip", &Common::op_ip)};
  }
};

// --- login ----------------------------------------------------------------

struct Login {
  static constexpr uint16_t kOp = 2;
  Common common;
  int64_t uid = 0;
  int64_t sid = 0;
  int64_t id = 0;
  bool compress = false;
  json::Value system;  // object or null
  int64_t full_sync_seq = 0;
  int64_t full_sync_offset = 0;
  bool full_sync_time = false;
  std::string type;
  std::string challenge;
  std::string sign;
  std::string version;
  std::string torvel_version;
  std::string os;
  static constexpr auto Fields() {
    return std::tuple{Embed(&Login::common),
                      Field("Uid", &Login::uid),
                      Field("Sid", &Login::sid),
                      Field("Id", &Login::id),
                      Field("Compress", &Login::compress),
                      Field("System", &Login::system),
                      Field("FullSyncSeq", &Login::full_sync_seq),
                      Field("FullSyncOffset", &Login::full_sync_offset),
                      Field("FullSyncTime", &Login::full_sync_time),
                      Field("Type", &Login::type),
                      Field("Challenge", &Login::challenge),
                      Field("Sign", &Login::sign),
                      Field("Version", &Login::version),
                      Field("Torvel_version", &Login::torvel_version),
                      Field("Os", &Login::os)};
  }
};

// The node-group log-drill configuration (op 62 and the login result).
struct GConfig {
  int64_t seq = 0;
  std::string drill_url;
  int64_t drill_count = 0;
  int64_t drill_auto = 0;
  int64_t drill_model = 0;
  std::string skey;  // secret: print only through MaskSecrets
  static constexpr auto Fields() {
    return std::tuple{Field("seq", &GConfig::seq),
                      Field("drillUrl", &GConfig::drill_url),
                      Field("drillCount", &GConfig::drill_count),
                      Field("drillAuto", &GConfig::drill_auto),
                      Field("drillModel", &GConfig::drill_model),
                      Field("skey", &GConfig::skey)};
  }
};

struct LoginResult {
  static constexpr uint16_t kOp = 500;
  Common common;
  int64_t code = 0;
  std::string version;
  std::string upstream;
  std::string live_upstream;
  bool compress = false;
  std::string local_time;  // RFC 3339 text, as sent
  std::vector<std::string> ip;
  std::optional<GConfig> config;  // empty when absent or null
  static constexpr auto Fields() {
    return std::tuple{Embed(&LoginResult::common),
                      Field("code", &LoginResult::code),
                      Field("version", &LoginResult::version),
                      Field("upstream", &LoginResult::upstream),
                      Field("live_upstream", &LoginResult::live_upstream),
                      Field("compress", &LoginResult::compress),
                      Field("local_time", &LoginResult::local_time),
                      Field("ip", &LoginResult::ip),
                      Field("config", &LoginResult::config)};
  }
};

// --- RPC bodies (ops 29000 and 29002) ---------------------------------------

struct Rpc {
  std::string call;
  json::Value args = json::Value::object();
  int64_t data = 0;
  static constexpr auto Fields() {
    return std::tuple{Field("call", &Rpc::call), Field("args", &Rpc::args),
                      Field("data", &Rpc::data)};
  }
};

struct RpcResult {
  int64_t status = 0;
  std::string msg;
  json::Value result;  // null when none
  int64_t data = 0;
  bool Success() const { return status == 200; }
  static constexpr auto Fields() {
    return std::tuple{Field("status", &RpcResult::status), Field("msg", &RpcResult::msg),
                      Field("result", &RpcResult::result), Field("data", &RpcResult::data)};
  }
};

}  // namespace qv::msg
