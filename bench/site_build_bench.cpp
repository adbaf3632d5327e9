// site-build-bench: times the whole-site build of every site in one
// transaction, as the engine's flush runs it, beside its physical bound
// measured in the same run, site by site.
//
//   site-build-bench [--sites N] [--keep]
//
// Everything happens in a fresh installation tree under the build directory,
// removed afterwards unless --keep is given.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "render/domain_certs.h"
#include "render/site_build.h"
#include "site_bench_env.h"
#include "site_workload.h"

namespace qv::bench {
namespace {

// The access-rule file and the certificate pair of the site.
std::vector<std::string> SiteFiles(const std::string& site) {
  std::string domain = CertificateDomain(site);
  return {site + ".access.xml", DomainCertFileName(site, domain, CertPart::kCrt),
          DomainCertFileName(site, domain, CertPart::kKey)};
}

Status Run(Node& node, int64_t sites) {
  RouterTable routers;
  buildVhostProcess process(RenderEnv{node, "up1", &routers});
  SiteBench bench{[&node, sites](Db& db) { return FillSites(db, node, sites); },
                  [&process](Db& db, const std::string& site) { return process.process(db, site); },
                  SiteFiles};
  Result<SiteFigures> figures = MeasureSiteBench(node, bench);
  if (!figures.ok()) return figures.status();
  ReportSiteFigures(fmt::format("site build: {} sites x (2 host names, one with its own "
                                "certificate pair; \"https\", \"port\" and {} access-rule "
                                "items), one transaction",
                                sites, RuleItemsPerSite()),
                    "build", *figures);
  return {};
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) {
  return qv::bench::SiteBenchMain("site-build-bench", argc, argv, 1000, qv::bench::Run);
}
