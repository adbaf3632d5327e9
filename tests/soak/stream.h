#pragma once
// The command stream of the soak: a full synchronisation, then incremental
// commands in three parts, all generated from one seed so that the soak and
// its reference run receive exactly the same commands.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace qv::soak {

using nlohmann::json;

inline constexpr int64_t kFullSyncSeq = 40;

struct Stream {
  std::vector<json> sync;         // between op 100 and op 102, seqs from 1
  int64_t end_seq = 0;            // op 102's seq: the first incremental number
  std::vector<json> incremental;  // streamed while the agent is killed
  // Streamed during the faults: `failing` while the web server refuses
  // reloads (it touches only `failing_sites` and the node group), `steady`
  // after that, `big` while the disk is full.
  std::vector<json> failing, steady, big;
  std::set<std::string> failing_sites;

  int64_t last_seq() const;  // the last command's seq
  size_t size() const;       // every command, op 100 and op 102 included
};

// Commands are {"op", "seq", "body"} objects, ready for a "send" line.
Stream MakeStream(uint32_t seed, int sync_sites, int incremental_commands);

}  // namespace qv::soak
