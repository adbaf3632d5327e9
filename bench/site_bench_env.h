#pragma once
// What the benchmarks of site builds share: the options and a fresh
// installation tree, the store filled before the timed build, the reading
// back of what the build wrote, the bound measured on it, and the report.
//
// The build and its bound take turns, site by site: the file system's state
// (what earlier runs freed, where its allocator stands) then weighs on both
// alike, whichever would have run first.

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
  // Builds one site of the filled store; the benchmark holds one transaction
  // around the builds of every site.
  std::function<Status(Db&, const std::string& site)> build;
  // The files in the site-file directory that the build writes for a site;
  // the first is its access-rule file.
  std::function<std::vector<std::string>(const std::string& site)> files;
};

struct SiteFigures {
  int64_t sites = 0;
  Span build;  // every site's build and the commit
  Span bound;  // every site's bound and its commit
  int64_t rows = 0;
  int64_t files = 0;
  size_t access_file_size = 0;
};

// Fills a store in the installation tree of `node`, then times the build of
// each site and its bound on the rows and files the build left.
Result<SiteFigures> MeasureSiteBench(Node& node, const SiteBench& bench);

// The figure beside its bound under a heading, "<label> <rate> sites/s" on
// the first line, the ratio against the 50 % goal and the CPU times.
void ReportSiteFigures(const std::string& heading, const char* label, const SiteFigures& figures);

// The main of such a benchmark: parses "[--sites N] [--keep]", makes a fresh
// installation tree under the build directory (removed afterwards unless
// --keep) and runs `run` in it with the tree's node and the number of sites.
// Returns the exit status.
int SiteBenchMain(const char* name, int argc, char** argv, int64_t default_sites,
                  const std::function<Status(Node& node, int64_t sites)>& run);

}  // namespace qv::bench
