#pragma once
// The scenario: JSON lines, one step each, played in order on the connection
// named by the line's "conn" (1 when absent).

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/status.h"
#include "wire/package.h"

namespace qv::sim {

using Json = nlohmann::ordered_json;

inline constexpr int64_t kDefaultWaitMs = 10000;

struct Step {
  enum class Kind {
    kSend,       // "send", "rpc", "rpc_close": send `pkg`
    kRaw,        // "raw": send `raw` as it is
    kSleep,      // "sleep_ms": keep recording for `ms`
    kWait,       // "wait_op", "wait_rpc_result", "wait_rpc_close"
    kWaitClose,  // "wait_close": the agent closes the connection
    kKeepalive,  // "keepalive": answer op 4 from now on (`answer`)
    kClose,      // "close": close the connection
  };
  Kind kind = Kind::kSend;
  int line = 0;
  std::string text;  // the scenario line, for messages
  wire::Package pkg;
  std::string raw;
  uint16_t op = 0;              // kWait
  std::optional<int64_t> seq;   // kWait: also match the seq
  int64_t ms = kDefaultWaitMs;  // kSleep: duration; waits: time-out
  bool answer = true;           // kKeepalive
  bool resume = false;          // kSend: only when the seq is above the login's FullSyncOffset
  bool plain = false;           // kSend from "send": may share a write with the sends around it
  // kSend, tests of this connection's login; each one present must hold.
  std::optional<int64_t> login_seq_below;  // the login's Seq is below this
  std::optional<bool> login_full_sync;     // the login's FullSyncSeq is (not) 0
  bool from_login_seq = false;             // the package's seq is at least the login's Seq
};

struct Scenario {
  std::map<int, std::vector<Step>> steps;  // by connection number, from 1
  std::map<int, Json> login_result;        // members to merge, by connection

  const std::vector<Step>& StepsFor(int conn) const;
  Json LoginResultFor(int conn) const;  // an object, empty when none
  int LastConn() const;                 // highest connection number named, 0 if none
};

Result<Scenario> ParseScenario(const std::string& text);
Result<Scenario> LoadScenario(const std::string& path);

}  // namespace qv::sim
