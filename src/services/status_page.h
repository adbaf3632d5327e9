#pragma once
// The operators' status page ("/status" on the loopback endpoint): one small
// HTML page, styled inline, with no script and nothing fetched from
// elsewhere. It shows the verdict, states and counts, the sequence numbers,
// the names of sites and error texts (secrets redacted) at most; no key,
// password or value of the store.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/counters.h"
#include "core/node_kind.h"

namespace qv {

// What the page shows, gathered when it is asked for.
struct StatusView {
  struct Seq {
    std::string name;  // the setting, e.g. "sync_seq"
    std::string help;
    std::optional<int64_t> value;  // none while the settings are not read
  };
  // From the settings (none while they are not read) and the host.
  struct Identity {
    std::optional<int64_t> uid;
    std::optional<int64_t> sid;
    std::optional<int64_t> nid;
    std::optional<NodeKind> kind;
    std::string host;
  };
  std::string version;
  int64_t now = 0;          // seconds since the epoch
  int64_t started = 0;      // seconds since the epoch
  std::string master;       // the configured master address
  std::string last_master;  // the address last connected to; "" when none
  std::vector<Seq> seqs;
  Identity node;
  Counters::Snapshot counters;
};

// The page; every value from the view is escaped.
std::string StatusPage(const StatusView& view);
// The same view and verdict as JSON ("/status.json"), for scripts.
std::string StatusJson(const StatusView& view);

}  // namespace qv
