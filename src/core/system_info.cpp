/*
 * Sums received and sent bytes over the interface lines of a table laid out like /proc/net/dev,
 * skipping its two header lines and loopback.
 */
#include "core/system_info.h"

#include <fstream>
#include <sstream>
#include <vector>

#include "core/intval.h"

namespace qv {

std::optional<NetworkStatus> ReadNetworkStatus(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  NetworkStatus status;
  std::string line;
  for (int number = 0; std::getline(in, line); ++number) {
    if (number < 2 || line.empty() || line.find("lo:") != std::string::npos) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Cutting at the colon makes "eth0:100 1" and "eth0: 100 1" both give 100 as field 0, the
    // received bytes; field 8 is the sent bytes.
    std::istringstream words(line.substr(colon + 1));
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    if (fields.size() > 0) status.Receive += utils::Intval(fields[0]);
    if (fields.size() > 8) status.Send += utils::Intval(fields[8]);
  }
  return status;
}

}  // namespace qv
