#pragma once
// "queryall": a snapshot of the node for the master (the web server's status
// and connection figures, the machine's memory, CPU counters, disks, network
// traffic and load), and the two diagnostic start modes built on the same
// gatherers.
//
// The parsers take the text of a /proc file or a command's output and never
// fail: what they cannot read stays 0. The readers around them read the real
// sources. Everything here is safe to call from several threads at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "rpc/rpc_context.h"
#include "util/json.h"
#include "util/status.h"

namespace qv {

// Memory in kB as /proc/meminfo gives it; "self" is the agent's heap in use,
// in bytes.
struct MemStatus {
  uint64_t All = 0;
  uint64_t Used = 0;
  uint64_t Free = 0;
  uint64_t Self = 0;
  static constexpr auto Fields() {
    return std::tuple{json::Field("all", &MemStatus::All), json::Field("used", &MemStatus::Used),
                      json::Field("free", &MemStatus::Free), json::Field("self", &MemStatus::Self)};
  }
};

// The counters of the CPU summary line of /proc/stat.
struct CpuStatus {
  int64_t Num = 0;  // logical processors available to the agent
  int64_t Idle = 0;
  int64_t Total = 0;
  static constexpr auto Fields() {
    return std::tuple{json::Field("Num", &CpuStatus::Num), json::Field("Idle", &CpuStatus::Idle),
                      json::Field("Total", &CpuStatus::Total)};
  }
};

// One mounted file system, sizes in the disk report's readable form ("20G").
struct DiskStatus {
  std::string Path;
  std::string All;
  std::string Used;
  static constexpr auto Fields() {
    return std::tuple{json::Field("Path", &DiskStatus::Path), json::Field("All", &DiskStatus::All),
                      json::Field("Used", &DiskStatus::Used)};
  }
};

// Bytes over every interface except loopback.
struct NetworkStatus {
  uint64_t Send = 0;
  uint64_t Receive = 0;
  static constexpr auto Fields() {
    return std::tuple{json::Field("Send", &NetworkStatus::Send),
                      json::Field("Receive", &NetworkStatus::Receive)};
  }
};

struct SystemStatus {
  std::string Os = "linux";
  MemStatus Memory;
  CpuStatus Cpu;
  std::optional<std::vector<DiskStatus>> Disk;  // null when none was read
  std::optional<NetworkStatus> Network;         // null when /proc/net/dev is unreadable
  std::string Load;
  int64_t Time = 0;
  static constexpr auto Fields() {
    using S = SystemStatus;
    return std::tuple{json::Field("Os", &S::Os),           json::Field("Memory", &S::Memory),
                      json::Field("Cpu", &S::Cpu),         json::Field("Disk", &S::Disk),
                      json::Field("Network", &S::Network), json::Field("Load", &S::Load),
                      json::Field("Time", &S::Time)};
  }
};

namespace metrics {

// --- parsers of fixed texts ---
// /proc/meminfo: All from the first line, Free from the second (Self stays 0).
MemStatus ParseMeminfo(std::string_view text);
// /proc/stat: Total sums every number of the first line, Idle is its word 4
// (Num stays 0).
CpuStatus ParseCpuStat(std::string_view text);
// /proc/net/dev without its two heading lines and any "lo:" line.
NetworkStatus ParseNetDev(std::string_view text);
// The disk report with its heading dropped and blanks squeezed, up to the
// first line of fewer than three words.
std::vector<DiskStatus> ParseDiskReport(std::string_view text);

// --- readers of the machine ---
MemStatus ReadMemStatus();
CpuStatus ReadCpuStatus();
std::optional<std::vector<DiskStatus>> ReadDiskStatus();  // nullopt when none
std::optional<NetworkStatus> ReadNetworkStatus();         // nullopt when unreadable
// The load averages, "0.00,0.01,0.05\n" unless a user named "s" is logged in.
std::string ReadLoad();
// Every part, Time taken last.
SystemStatus ReadSystemStatus(const Clock& clock);

}  // namespace metrics

// "queryall": gathers the members chosen by the argument "ctype" in parallel
// and replies status 200 with the JSON object as the message.
Reply QueryAll(const RpcArgs& args, RpcContext& ctx);

// The start modes "-n" (network counters) and "-t" (system information):
// print once and return the exit status 0.
int RunNetworkMode();
int RunSystemMode(const Node& node);

}  // namespace qv
