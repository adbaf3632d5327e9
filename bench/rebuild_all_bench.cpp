// rebuild-all-bench: times the rebuild of every site at the end of a full
// synchronisation (each site built as NodeBuilder::RebuildAllVhost builds it,
// in one transaction, and its commit) on the store the full-synchronisation
// workload leaves, beside its physical bound measured in the same run, site
// by site.
//
//   rebuild-all-bench [--sites N] [--keep]
//
// Everything happens in a fresh installation tree under the build directory,
// removed afterwards unless --keep is given.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "handlers/node_rebuild.h"
#include "site_bench_env.h"
#include "store/site_items.h"
#include "store/site_tables.h"
#include "workload.h"

namespace qv::bench {
namespace {

// The rows the handlers of the workload's commands store.
Status StoreCommand(Db& db, const Node& node, const BenchCommand& c) {
  std::string site(c.site);
  switch (c.op) {
    case kOpAddVhost:
      return vhosts::AddVhost(db, node, site, 1, 0, 0, 0, 1);
    case kOpAddDomain:
      return domains::AddDomain(db, site, c.id, std::string(c.name), std::string(c.value), "");
    default:
      return vhost_configs::AddConfig(db, site, std::string(c.name), std::string(c.value), c.id);
  }
}

Status Fill(Db& db, const Node& node, const Workload& workload) {
  Status status;
  bool fits = ForEachCommand(workload, [&](const BenchCommand& c) {
    if (status.ok()) status = StoreCommand(db, node, c);
  });
  if (!fits) return Status::Error("the workload has more items per site than item names");
  return status;
}

// The workload has no certificates: the access-rule file is the only file.
std::vector<std::string> SiteFiles(const std::string& site) { return {site + ".access.xml"}; }

Status Run(Node& node, int64_t sites) {
  Workload workload{.sites = sites};
  RouterTable routers;
  NodeBuilder builder(
      node, routers, [] { return std::string("up1"); }, [] { return std::string(); });
  // Made at the first site, so that its listing of the certificate files
  // counts in the build's time.
  std::optional<buildVhostProcess> process;
  auto build = [&builder, &process](Db& db, const std::string& site) {
    if (!process) process.emplace(builder.RebuildEnv());
    return process->process(db, site);
  };
  SiteBench bench{[&node, &workload](Db& db) { return Fill(db, node, workload); }, build,
                  SiteFiles};
  Result<SiteFigures> figures = MeasureSiteBench(node, bench);
  if (!figures.ok()) return figures.status();
  ReportSiteFigures(fmt::format("rebuild all: {} sites x {} domains x {} items, "
                                "each built as RebuildAllVhost does, one transaction",
                                sites, workload.domains, workload.items),
                    "rebuild", *figures);
  return {};
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) {
  return qv::bench::SiteBenchMain("rebuild-all-bench", argc, argv, 10000, qv::bench::Run);
}
