/*
 * Runs a per-site build benchmark and compares it with a bound that writes the same results
 * directly. SiteBenchMain parses the options, makes a temporary installation tree and passes its
 * node to the caller's `run`, which can use MeasureSiteBench and ReportSiteFigures.
 * MeasureSiteBench fills a store, copies it for the bound, then builds each site in the first and
 * replays the outcome in the second. Both sides keep one transaction open across all sites, and
 * their commits are timed as well.
 */
#include "site_bench_env.h"

#include <stdlib.h>

#include <filesystem>

#include "store/schema.h"
#include "store/settings.h"
#include "store/site_tables.h"
#include "util/file.h"
#include "util/log.h"

namespace qv::bench {
namespace {

namespace fs = std::filesystem;

struct Options {
  int64_t sites = 0;
  bool keep = false;
};

Result<Options> ParseOptions(const std::vector<std::string>& args, int64_t default_sites,
                             const std::string& usage) {
  Options options{.sites = default_sites};
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--keep") {
      options.keep = true;
    } else if (args[i] == "--sites" && i + 1 < args.size()) {
      // `end` must reach the terminator, so "12x" is refused; an empty value parses as 0 and fails
      // the range check. A trailing "--sites" without a value ends in the usage error below.
      char* end = nullptr;
      options.sites = std::strtoll(args[++i].c_str(), &end, 10);
      if (*end != '\0' || options.sites <= 0) return Status::Error("--sites needs a number\n");
    } else {
      return Status::Error(usage);
    }
  }
  return options;
}

// A fresh installation tree with the schema files and a node on it; removed
// with everything in it unless kept.
class InstallTree {
 public:
  InstallTree(const std::string& name, bool keep) : keep_(keep) {
    std::string pattern = std::string(QV_BINARY_DIR) + "/" + name + "-XXXXXX";
    // mkdtemp replaces the X's in `pattern` in place, hence the writable buffer. On failure
    // `root_` stays empty, which is what ok() reports and what keeps the destructor from removing
    // anything.
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    for (const char* sub : {"bin", "etc", "ext", "var", "cdn_home"}) {
      fs::create_directories(root_ + "/" + sub);
    }
    for (const char* schema : {"install.sql", "update.sql"}) {
      fs::copy_file(std::string(QV_SOURCE_DIR) + "/etc/" + schema, root_ + "/etc/" + schema);
    }
    node_.paths = Paths::FromBinDir(root_ + "/bin");
  }
  ~InstallTree() {
    if (root_.empty()) return;
    if (keep_) {
      Printf("tree kept: %s\n", root_);
    } else {
      fs::remove_all(root_);
    }
  }
  InstallTree(const InstallTree&) = delete;
  InstallTree& operator=(const InstallTree&) = delete;

  bool ok() const { return !root_.empty(); }
  const std::string& root() const { return root_; }
  Node& node() { return node_; }

 private:
  bool keep_;
  std::string root_;
  Node node_;
};

// The builds' own lines would drown the figures; formatting them still counts.
class QuietLog {
 public:
  QuietLog() {
    SetLogSink([](LogStream, std::string_view) {});
  }
  // Goes back to the default sink, not to one set earlier, so these objects must not be nested.
  // MeasureSiteBench drops its own on return, before ReportSiteFigures prints.
  ~QuietLog() { SetLogSink(nullptr); }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;
};

// Schema and settings come first because `fill` may rely on both. The filled sites are committed
// before returning, since MeasureSiteBench next copies the database file and the bound has to
// start from the same rows.
Result<std::unique_ptr<Db>> NewStore(Node& node, const std::function<Status(Db&)>& fill) {
  Result<std::unique_ptr<Db>> db = Db::OpenFile(node.paths.Db());
  if (!db.ok()) return db.status();
  if (Result<int64_t> schema = Process(**db, node.paths); !schema.ok()) return schema.status();
  if (Status status = LoadSetting(node); !status.ok()) return status;
  if (Status begun = (*db)->Begin(); !begun.ok()) return begun;
  if (Status status = fill(**db); !status.ok()) return status;
  if (!(*db)->Commit().ok()) return Status::Error("commit of the sites failed");
  return db;
}

// Turns a finished build into the work list for the bound: the site's rows of types 0 and 7, and
// each file's name and size, not its contents. `db` must be the connection that did the build, as
// its transaction is still open and the rows are not yet visible to others.
Result<SitePlan> ReadPlan(Db& db, const Paths& paths, const std::string& site,
                          const std::vector<std::string>& files) {
  SitePlan plan;
  plan.site = site;
  Result<Rows> rows =
      db.Query("select name,type,value,id from vhost_info where vhost=? and type in (0,7)", {site});
  if (!rows.ok()) return rows.status();
  while (rows->Next()) {
    InfoRow row;
    if (Status status = rows->Scan(row.name, row.type, row.value, row.id); !status.ok()) {
      return status;
    }
    plan.rows.push_back(std::move(row));
  }
  for (const std::string& file : files) {
    std::error_code error;
    // The error_code overload turns a missing file into a Status naming it, where the other would
    // throw.
    uintmax_t size = fs::file_size(paths.Ssl() + file, error);
    if (error) return Status::Error("the build wrote no " + file + ": " + error.message());
    plan.files.push_back(file);
    plan.file_sizes.push_back(size);
  }
  return plan;
}

}  // namespace

Result<SiteFigures> MeasureSiteBench(Node& node, const SiteBench& bench) {
  QuietLog quiet;
  Result<std::unique_ptr<Db>> db = NewStore(node, bench.fill);
  if (!db.ok()) return db.status();
  Result<std::vector<std::string>> sites = vhosts::GetAll(**db);
  if (!sites.ok()) return sites.status();
  // The bound's rows go into a copy of the filled store.
  std::string bound_db = node.paths.Db() + ".bound";
  std::error_code copied;
  fs::copy_file(node.paths.Db(), bound_db, copied);
  if (copied) return Status::Error("copy of the store: " + copied.message());
  Result<std::unique_ptr<SiteBound>> bound = SiteBound::Begin(bound_db, node.paths.Ssl());
  if (!bound.ok()) return bound.status();
  // Begun only after the copy was taken, so that no build result can already be in the bound's
  // store.
  if (Status begun = (*db)->Begin(); !begun.ok()) return begun;
  DirSync dirs;  // synced before the commit, as the agent does
  (*db)->SetDirs(&dirs);

  SiteFigures figures;
  for (const std::string& site : *sites) {
    // Build and bound alternate site by site, so a change in the machine's load touches both.
    // Reading the plan lies between the two stopwatches and counts for neither.
    Stopwatch build;
    Status built = bench.build(**db, site);
    figures.build += build.Elapsed();
    if (!built.ok()) return Status::Error("build " + site + ": " + built.message());
    Result<SitePlan> plan = ReadPlan(**db, node.paths, site, bench.files(site));
    if (!plan.ok()) return plan.status();
    Stopwatch bound_watch;
    Status written = (*bound)->Write(*plan);
    figures.bound += bound_watch.Elapsed();
    if (!written.ok()) return written;
    // True for the first site only. front() needs bench.files to name at least one file, and the
    // access-rule file has to come first for the figure to fit its label.
    if (figures.sites++ == 0) figures.access_file_size = plan->file_sizes.front();
    figures.rows += static_cast<int64_t>(plan->rows.size());
    figures.files += static_cast<int64_t>(plan->files.size());
  }
  // Also keeps ReportSiteFigures from dividing zero sites by the times.
  if (figures.sites == 0) return Status::Error("the store has no site");
  // Syncing the directories is part of the build's cost, so it is timed together with the commit.
  Stopwatch commit;
  if (Status synced = dirs.Sync(); !synced.ok()) return synced;
  if (!(*db)->Commit().ok()) return Status::Error("commit of the builds failed");
  figures.build += commit.Elapsed();
  Stopwatch bound_commit;
  if (Status committed = (*bound)->Commit(); !committed.ok()) return committed;
  figures.bound += bound_commit.Elapsed();
  return figures;
}

void ReportSiteFigures(const std::string& heading, const char* label, const SiteFigures& f) {
  double rate = f.sites / f.build.seconds;
  double bound_rate = f.sites / f.bound.seconds;
  // The site count cancels out: 200 sites built in 2 s against a bound of 1 s are 100 and 200
  // sites/s, a ratio of 50 %.
  double ratio = 100 * rate / bound_rate;
  Printf("%s\n", heading);
  Printf("  %-7s %10.0f sites/s  (%.2f s, %.2f s CPU; access-rule file %d bytes)\n", label, rate,
         f.build.seconds, f.build.cpu_seconds, f.access_file_size);
  Printf("  bound   %10.0f sites/s  (%.2f s, %.2f s CPU: %d rows, %d files replaced)\n", bound_rate,
         f.bound.seconds, f.bound.cpu_seconds, f.rows, f.files);
  Printf("  ratio   %10.1f %%        (goal: at least 80 %%: %s)\n", ratio,
         ratio >= 80 ? "met" : "not reached");
  // Bound over build, so that here too a higher figure means the build is closer to its bound.
  Printf("  CPU     %10.1f %%        (bound CPU time over %s CPU time)\n",
         100 * f.bound.cpu_seconds / f.build.cpu_seconds, label);
}

int SiteBenchMain(const char* name, int argc, char** argv, int64_t default_sites,
                  const std::function<Status(Node& node, int64_t sites)>& run) {
  std::string usage = std::string("usage: ") + name + " [--sites N] [--keep]\n";
  Result<Options> options =
      ParseOptions(std::vector<std::string>(argv + 1, argv + argc), default_sites, usage);
  if (!options.ok()) {
    // No newline in the format, because both messages of ParseOptions end with one. Bad arguments
    // exit with 2, later failures with 1.
    Printf("%s: %s", name, options.status().message());
    return 2;
  }
  // Declared before `run` is called and destroyed after it returns, so the tree outlasts whatever
  // `run` opens and closes in it.
  InstallTree tree(name, options->keep);
  if (!tree.ok()) {
    Printf("%s: no temporary tree under %s\n", name, QV_BINARY_DIR);
    return 1;
  }
  if (Status status = run(tree.node(), options->sites); !status.ok()) {
    Printf("%s: %s\n", name, status.message());
    return 1;
  }
  return 0;
}

}  // namespace qv::bench
