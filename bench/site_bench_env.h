#pragma once
// What the benchmarks of site builds share: the options and a fresh
// installation tree, the store filled before the timed build, the reading
// back of what the build wrote, the bound measured on it, and the report.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/node.h"
#include "site_bound.h"
#include "store/db.h"
#include "util/status.h"

namespace qv::bench {

// One benchmark of a build of every site of a store.
struct SiteBench {
  // Fills the new store, in a transaction of its own.
  std::function<Status(Db&)> fill;
  // Runs the build to be timed on the filled store.
  std::function<Status(Db&)> build;
  // The files in the site-file directory that the build writes for a site;
  // the first is its access-rule file.
  std::function<std::vector<std::string>(const std::string& site)> files;
};

struct SiteFigures {
  int64_t sites = 0;
  Span build;
  SiteBoundResult bound;
  size_t access_file_size = 0;
};

// Fills a store in the installation tree of `node`, times the build, and
// measures the bound on the rows and files it left.
Result<SiteFigures> MeasureSiteBench(Node& node, const SiteBench& bench);

// The figure beside its bound under a heading, "<label> <rate> sites/s" on
// the first line, the ratio against the 50 % goal and the CPU times.
void ReportSiteFigures(const std::string& heading, const char* label, const SiteFigures& figures);

// The main of such a benchmark: parses "[--sites N] [--keep]", makes a fresh
// installation tree under the build directory (removed afterwards unless
// --keep) and runs `run` in it with the tree's node and the number of sites.
// Returns the exit status.
int SiteBenchMain(
    const char* name, int argc, char** argv, int64_t default_sites,
    const std::function<Status(Node& node, int64_t sites)>& run);

}  // namespace qv::bench
