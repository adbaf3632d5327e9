#pragma once
// The physical bound of a whole-site build: per site, the same vhost_info
// rows deleted and written again through the SQLite C API (statements
// prepared once, one transaction for all sites), and a plain atomic
// replacement (write a temporary file, fsync, rename) of files of the sizes
// the build wrote, beside them: where a directory lies on the disk changes
// what creating a file in it costs several times over.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "util/status.h"

namespace qv::bench {

struct InfoRow {
  std::string name;
  int64_t type = 0;
  std::string value;
  int64_t id = 0;
};

// What one site build left behind.
struct SitePlan {
  std::string site;
  std::vector<InfoRow> rows;       // its host and bind rows
  std::vector<std::string> files;  // its access-rule file and certificate files
  std::vector<size_t> file_sizes;  // their sizes
};

// Wall-clock and process CPU time of one measured phase.
struct Span {
  double seconds = 0;
  double cpu_seconds = 0;
};

class Stopwatch {
 public:
  Stopwatch();
  Span Elapsed() const;

 private:
  std::chrono::steady_clock::time_point wall_;
  std::clock_t cpu_;
};

struct SiteBoundResult {
  int64_t rows = 0;
  int64_t files = 0;
  Span time;  // from the transaction's start to its commit
};

// Rewrites the rows of every plan in the database at `db_path` and writes
// files of the plan's sizes in the directory `dir` of the plan's files, each
// under its file's name with ".bound" added.
Result<SiteBoundResult> RunSiteBound(const std::string& db_path, const std::vector<SitePlan>& plans,
                                     const std::string& dir);

}  // namespace qv::bench
