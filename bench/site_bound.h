#pragma once
// The physical bound of a whole-site build: per site, the same vhost_info
// rows deleted and written again through the SQLite C API (statements
// prepared once, one transaction for all sites, in a copy of the store), and
// a plain atomic replacement (write a temporary file, fsync, rename) of
// files of the sizes the build wrote, beside them: where a directory lies on
// the disk changes what creating a file in it costs several times over.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "util/status.h"

struct sqlite3_stmt;

namespace qv::bench {

class Writer;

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

// Wall-clock and process CPU time of measured phases.
struct Span {
  double seconds = 0;
  double cpu_seconds = 0;

  Span& operator+=(const Span& other) {
    seconds += other.seconds;
    cpu_seconds += other.cpu_seconds;
    return *this;
  }
};

class Stopwatch {
 public:
  Stopwatch();
  Span Elapsed() const;

 private:
  std::chrono::steady_clock::time_point wall_;
  std::clock_t cpu_;
};

// The bound's writes, site by site, in one transaction.
class SiteBound {
 public:
  // Opens the store at `db_path` and begins the transaction; the files go
  // into the existing directory `dir`.
  static Result<std::unique_ptr<SiteBound>> Begin(const std::string& db_path,
                                                  const std::string& dir);
  ~SiteBound();

  // Rewrites the plan's rows and writes files of its sizes, each under its
  // file's name with ".bound" added.
  Status Write(const SitePlan& plan);
  Status Commit();

 private:
  SiteBound(std::unique_ptr<Writer> writer, std::string dir);

  std::unique_ptr<Writer> writer_;
  std::string dir_;
  sqlite3_stmt* remove_ = nullptr;  // owned by the writer
  sqlite3_stmt* insert_ = nullptr;
  std::string filler_;
};

}  // namespace qv::bench
