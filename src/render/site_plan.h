#pragma once
// The whole-site build as a plan and its one apply step. PlanSite decides
// everything from the site's snapshot and writes nothing: the host and bind
// rows of vhost_info, the certificate files to write and to remove, the
// access-rule text, the port mappings, whether the site is built here at all,
// and the lines the build prints. ApplySitePlan carries it out; it is the
// only writer of a build. `show` compares a plan with the store and the disk.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "render/domain_certs.h"
#include "render/render_env.h"
#include "render/site_snapshot.h"
#include "store/db.h"
#include "util/log.h"
#include "util/status.h"

namespace qv {

// A row of vhost_info (its record id is always 0).
struct VhostRow {
  std::string name;
  int64_t type = 0;
  std::string value;
};

struct SitePlan {
  // The site's rows of a type go before any is added.
  struct ClearRows {
    int64_t type;
  };
  struct AddRow {
    VhostRow row;
  };
  // The access-rule file; `checked` is the check of the name it is written under.
  struct PublishAccess {
    std::string path;
    std::string text;
    Status checked;
  };
  // A port mapping of an HTTP site: its bind row, then its host row "*.<port>".
  struct PortMapping {
    int64_t port;
    VhostRow bind;
    VhostRow host;
  };
  using Step = std::variant<LoggedLine, ClearRows, AddRow, PublishAccess, PortMapping>;

  std::string vhost = {};
  SiteBuildKind kind = SiteBuildKind::kNone;
  // Written (or removed) before the site's rows are touched, in host-name order.
  std::vector<CertFile> certificates = {};
  // The lines to print and the store's and the access file's effects, in order.
  std::vector<Step> steps = {};
  // What the build answers when every step succeeds: ok, ErrorNotReloadTorvel
  // (the site is not built or reloaded here), or the error of a store read.
  Status outcome = {};

  // The rows the plan adds of `type`, in order, port mappings' included.
  std::vector<VhostRow> Rows(int64_t type) const;
  // Whether the plan replaces the site's rows of `type`.
  bool Replaces(int64_t type) const;
  const PublishAccess* Access() const;
  // The texts of the lines the build prints, in order.
  std::vector<std::string> Notes() const;
};

// Collects what planning prints as the plan's lines, in order with its steps.
class PlanWriter {
 public:
  explicit PlanWriter(SitePlan& plan) : plan_(plan) {}
  ~PlanWriter() { TakeLines(); }
  PlanWriter(const PlanWriter&) = delete;
  PlanWriter& operator=(const PlanWriter&) = delete;

  void Add(SitePlan::Step step);
  void AddCertificate(CertFile file) { plan_.certificates.push_back(std::move(file)); }
  SitePlan& plan() { return plan_; }

 private:
  void TakeLines();

  LogCapture capture_;
  SitePlan& plan_;
};

// The whole-site build of a site loaded by LoadSiteBuild.
SitePlan PlanSite(const SiteSnapshot& site);

// Plans the access-rule file with the lines its build prints.
void PlanVhostAccess(PlanWriter& writer, const SiteSnapshot& site);

// The plan of an access-only rebuild: the access-rule file.
SitePlan PlanAccessFile(const SiteSnapshot& site);

// Writes the certificates, then makes the steps in order, printing the lines
// where they fall. Stops at the first effect that fails: a certificate that
// cannot be written leaves the site's rows as they were. A refused
// access-rule file keeps the last good one and the rest of the build goes on;
// its kErrorBrokenFile is the answer unless the outcome is an error.
Status ApplySitePlan(Db& db, const SitePlan& plan, const RenderEnv& env);

}  // namespace qv
