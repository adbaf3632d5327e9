// site-build-bench: times the whole-site build of every site in one
// transaction, as the engine's flush runs it, beside its physical bound
// measured in the same run.
//
//   site-build-bench [--sites N] [--keep]
//
// Everything happens in a fresh installation tree under the build directory,
// removed afterwards unless --keep is given.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/run_dir.h"
#include "render/domain_certs.h"
#include "render/site_build.h"
#include "site_bound.h"
#include "site_workload.h"
#include "store/schema.h"
#include "store/settings.h"
#include "util/log.h"

namespace qv::bench {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage = "usage: site-build-bench [--sites N] [--keep]\n";

struct Options {
  int64_t sites = 1000;
  bool keep = false;
};

Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--keep") {
      options.keep = true;
    } else if (args[i] == "--sites" && i + 1 < args.size()) {
      char* end = nullptr;
      options.sites = std::strtoll(args[++i].c_str(), &end, 10);
      if (*end != '\0' || options.sites <= 0) return Status::Error("--sites needs a number");
    } else {
      return Status::Error(kUsage);
    }
  }
  return options;
}

// A fresh installation tree with the schema files, the run directory set to
// its bin/; removed with everything in it unless kept.
class InstallTree {
 public:
  explicit InstallTree(bool keep) : keep_(keep) {
    std::string pattern = std::string(QV_BINARY_DIR) + "/site-build-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    for (const char* sub : {"bin", "etc", "ext", "var", "cdn_home", "bound"}) {
      fs::create_directories(root_ + "/" + sub);
    }
    for (const char* schema : {"install.sql", "update.sql"}) {
      fs::copy_file(std::string(QV_SOURCE_DIR) + "/etc/" + schema, root_ + "/etc/" + schema);
    }
    SetRunDir(root_ + "/bin");
  }
  ~InstallTree() {
    if (root_.empty()) return;
    if (keep_) {
      Printf("tree kept: %s\n", root_);
    } else {
      fs::remove_all(root_);
    }
  }
  bool ok() const { return !root_.empty(); }
  const std::string& root() const { return root_; }

 private:
  bool keep_;
  std::string root_;
};

// The build's own lines would drown the figures; formatting them still counts.
class QuietLog {
 public:
  QuietLog() {
    SetLogSink([](LogStream, std::string_view) {});
  }
  ~QuietLog() { SetLogSink(nullptr); }
};

Result<std::unique_ptr<Db>> NewStore(int64_t sites) {
  Result<std::unique_ptr<Db>> db = Db::OpenDb();
  if (!db.ok()) return db.status();
  if (Result<int64_t> schema = Process(**db); !schema.ok()) return schema.status();
  if (Status status = LoadSetting(); !status.ok()) return status;
  (*db)->Begin();
  if (Status status = FillSites(**db, sites); !status.ok()) return status;
  if (!(*db)->Commit()) return Status::Error("commit of the sites failed");
  return db;
}

// The time of building every site in one transaction.
Result<Span> BuildAll(Db& db, int64_t sites) {
  RouterTable routers;
  buildVhostProcess process(SiteBuildEnv{"up1", &routers});
  Stopwatch watch;
  db.Begin();
  for (int64_t i = 1; i <= sites; ++i) {
    std::string site = SiteName(i);
    if (Status status = process.process(db, site); !status.ok()) {
      return Status::Error("build " + site + ": " + status.message());
    }
  }
  if (!db.Commit()) return Status::Error("commit of the builds failed");
  return watch.Elapsed();
}

Result<SitePlan> ReadPlan(Db& db, const std::string& site) {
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
  std::string domain = CertificateDomain(site);
  for (const std::string& file :
       {site + ".access.xml", DomainCertFileName(site, domain, CertPart::kCrt),
        DomainCertFileName(site, domain, CertPart::kKey)}) {
    std::error_code error;
    uintmax_t size = fs::file_size(SslDir() + file, error);
    if (error) return Status::Error("the build wrote no " + file + ": " + error.message());
    plan.file_sizes.push_back(size);
  }
  return plan;
}

struct Figures {
  Span build;
  SiteBoundResult bound;
  size_t access_file_size = 0;
};

Result<Figures> Measure(const InstallTree& tree, int64_t sites) {
  QuietLog quiet;
  Result<std::unique_ptr<Db>> db = NewStore(sites);
  if (!db.ok()) return db.status();
  Figures figures;
  Result<Span> build = BuildAll(**db, sites);
  if (!build.ok()) return build.status();
  figures.build = *build;
  std::vector<SitePlan> plans;
  for (int64_t i = 1; i <= sites; ++i) {
    Result<SitePlan> plan = ReadPlan(**db, SiteName(i));
    if (!plan.ok()) return plan.status();
    plans.push_back(std::move(*plan));
  }
  (*db)->Close();
  figures.access_file_size = plans.front().file_sizes.front();
  Result<SiteBoundResult> bound = RunSiteBound(DbPath(), plans, tree.root() + "/bound");
  if (!bound.ok()) return bound.status();
  figures.bound = *bound;
  return figures;
}

void Report(int64_t sites, const Figures& f) {
  double rate = sites / f.build.seconds;
  double bound_rate = sites / f.bound.time.seconds;
  Printf(
      "site build: %d sites x (2 host names, one with its own certificate pair; "
      "\"https\", \"port\" and %d access-rule items), one transaction\n",
      sites, RuleItemsPerSite());
  Printf("  build  %10.0f sites/s  (%.2f s, %.2f s CPU; access-rule file %d bytes)\n", rate,
         f.build.seconds, f.build.cpu_seconds, f.access_file_size);
  Printf("  bound  %10.0f sites/s  (%.2f s, %.2f s CPU: %d rows, %d files replaced)\n", bound_rate,
         f.bound.time.seconds, f.bound.time.cpu_seconds, f.bound.rows, f.bound.files);
  Printf("  ratio  %10.1f %%        (goal: at least 50 %%)\n", 100 * rate / bound_rate);
  Printf("  CPU    %10.1f %%        (bound CPU time over build CPU time)\n",
         100 * f.bound.time.cpu_seconds / f.build.cpu_seconds);
}

int Main(int argc, char** argv) {
  Result<Options> options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options.ok()) {
    Printf("site-build-bench: %s", options.status().message());
    return 2;
  }
  InstallTree tree(options->keep);
  if (!tree.ok()) {
    Printf("site-build-bench: no temporary tree under %s\n", QV_BINARY_DIR);
    return 1;
  }
  Result<Figures> figures = Measure(tree, options->sites);
  if (!figures.ok()) {
    Printf("site-build-bench: %s\n", figures.status().message());
    return 1;
  }
  Report(options->sites, *figures);
  return 0;
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) { return qv::bench::Main(argc, argv); }
