#pragma once
// Node-wide files of the web server that are not node-group items: the
// log-drill rule (ext/log_drill.node.xml), the monitor's status rule
// (ext/monitor_advanced.node.xml) and the node identity (ext/nimbrex.xml).
// Their callers write them.

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// The drill rule: marked on the response when `drill_model` is 1, else on
// the request; `drill_count` records per drill.
std::string LogDrillText(int64_t drill_model, int64_t drill_count);

// One request rule: the monitor's status path, derived by the master from
// the same prefix and uid, gets the stub status mark.
std::string MonitorRulesText(std::string_view monitor_prefix, int64_t uid);

// The identity file; both values are escaped, so no name can break it.
std::string NimbrexXmlText(std::string_view uid, std::string_view nickname);

}  // namespace qv
