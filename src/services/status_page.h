#pragma once
// The operators' status page ("/status" on the loopback endpoint): one small
// HTML page, styled inline, with no script and nothing fetched from
// elsewhere. It shows states and counts, the sequence numbers and the names
// of sites at most; no key, password or value of the store.

#include <cstdint>
#include <string>
#include <vector>

#include "core/counters.h"

namespace qv {

// What the page shows, gathered when it is asked for.
struct StatusView {
  struct Seq {
    std::string name;  // the setting, e.g. "sync_seq"
    std::string help;
    int64_t value = 0;
  };
  std::string version;
  int64_t now = 0;          // seconds since the epoch
  int64_t started = 0;      // seconds since the epoch
  std::string master;       // the configured master address
  std::string last_master;  // the address last connected to; "" when none
  std::vector<Seq> seqs;
  Counters::Snapshot counters;
};

// The page; every value from the view is escaped.
std::string StatusPage(const StatusView& view);

}  // namespace qv
