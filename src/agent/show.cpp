/*
 * Compares a site's access file, host and bind rows and certificate files with what a build from
 * the store would make now, without writing any of them. RunShow opens the store read-only and
 * hands it to Show, which loads the settings, routers and site rows, prints the rows, plans the
 * build and compares each part with the plan. The secrets are collected before the first row is
 * printed, because the rows, the rendered text and the diffs pass through the same mask. The worst
 * result of the comparisons becomes the exit status.
 */
#include "agent/show.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "render/access_file.h"
#include "render/router_table.h"
#include "render/site_build.h"
#include "render/site_plan.h"
#include "render/site_snapshot.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/site_items.h"
#include "store/site_tables.h"
#include "util/file.h"
#include "util/log.h"
#include "util/subprocess.h"

namespace qv {
namespace {

// The whole diff program run, file read included.
constexpr double kDiffSeconds = 10;
// The values rise with severity, so that std::max can combine results. 0 and 1 are also diff's own
// exit statuses for same and different, which PrintDiff returns unchanged.
constexpr int kAgree = 0;
constexpr int kDrift = 1;
constexpr int kCannotTell = 2;

// The secret values of a site's rows, masked wherever they reappear: in the
// rows, in the rendered file (a signing key is written into it) and in the
// diff.
class Secrets {
 public:
  void AddJson(std::string_view json_text) {
    for (std::string& value : SecretValues(json_text)) values_.push_back(std::move(value));
  }
  // An empty value is nothing to hide, so a site without a key adds none.
  void Add(const std::string& value) {
    if (!value.empty()) values_.push_back(value);
  }
  // The site's own values go first, then MaskSecrets runs over what is left. Mask a text only for
  // printing: comparisons need the real one, or a changed secret would not show as drift.
  std::string Mask(std::string text) const {
    return MaskSecrets(MaskValues(std::move(text), values_));
  }

 private:
  std::vector<std::string> values_;
};

// The settings must be in the node before ShowEnv takes the upstream names from them. The routers
// are read through the database handle that is already open.
Status LoadNode(Node& node, Db& db, RouterTable& routers) {
  SettingMap settings;
  if (Status read = getAllSetting(db, settings); !read.ok()) return read;
  node.settings.Replace(std::move(settings));
  return routers.LoadRouter(node, &db);
}

// The environment the agent renders with after its login: the upstream
// names it stored from it.
RenderEnv ShowEnv(const Node& node, const RouterTable& routers) {
  return RenderEnv::Of(node, node.settings.Str("upstream"), node.settings.Str("live_upstream"),
                       &routers);
}

void CollectSecrets(const Vhost& vhost, const SiteSnapshot& site, Secrets& secrets) {
  secrets.Add(vhost.Certificate_key);
  for (const DomainValue& domain : site.domains) {
    secrets.AddJson(domain.Public.value_or(""));
    secrets.AddJson(domain.Private.value_or(""));
  }
  for (const auto& [name, rows] : site.items) {
    for (const ItemRow& row : rows) secrets.AddJson(row.value.value_or(""));
  }
}

void PrintRows(const Vhost& vhost, const SiteSnapshot& site, const Secrets& secrets) {
  Printf("%s", secrets.Mask(fmt::format(
                   "site {} status={} access={} doc_root={} pgid_four={} node_router={}\n",
                   vhost.Name, vhost.Status, vhost.Access, vhost.Doc_root, vhost.Pgid_four,
                   vhost.Node_router.value_or(""))));
  // The certificate is shown by its size alone and the key only as present or not:
  // "certificate=1200 bytes certificate_key=******", or nothing after the last "=" when there is
  // no key.
  Printf("%s", secrets.Mask(fmt::format(
                   "site certificate={} bytes certificate_key={} cipher={} protocols={}\n",
                   vhost.Certificate.size(), vhost.Certificate_key.empty() ? "" : "******",
                   vhost.Cipher, vhost.Protocols)));
  for (const DomainValue& domain : site.domains) {
    Printf("%s", secrets.Mask(fmt::format("domain {} {} value={} public={} private={}\n", domain.Id,
                                          domain.Domain, domain.Value, domain.Public.value_or(""),
                                          domain.Private.value_or(""))));
  }
  for (const auto& [name, rows] : site.items) {
    for (const ItemRow& row : rows) {
      Printf("%s", secrets.Mask(
                       fmt::format("item {} {} {}\n", name, row.id, row.value.value_or("NULL"))));
    }
  }
}

std::string OpText(int64_t op) { return op == 0 ? "no" : fmt::format("yes (op {})", op); }

// 0 when the file on disk is `text`, 1 when it differs (a missing file is
// empty), with the diff printed.
Result<int> PrintDiff(const std::string& path, const std::string& text, const Secrets& secrets) {
  // The planned text goes to diff's standard input, named by "-", so no temporary file holds its
  // secrets. With -N a missing file counts as empty, so its whole planned text shows as added
  // lines.
  Result<ProcessOutput> diff =
      RunProcessWithInput({"diff",
                           {"-u", "-N", "--label", path + " (on disk)", "--label",
                            path + " (from the store)", path, "-"}},
                          text, kDiffSeconds);
  if (!diff.ok()) return diff.status();
  // A status other than 0 or 1 means that diff could not compare, which must not pass for drift.
  if (diff->exit_status != kAgree && diff->exit_status != kDrift) {
    return Status::Error("diff: " + diff->output);
  }
  Printf("%s", secrets.Mask(diff->output));
  return diff->exit_status;
}

const char* RowKind(int64_t type) { return type == kHostRow ? "host" : "bind"; }

// Stored and planned rows are both turned into this text and compared as text. The newline at the
// end lets the diff below append lines as they are.
std::string RowLine(const VhostRow& row) {
  return fmt::format("{} {} => {}\n", RowKind(row.type), row.name, row.value);
}

// The site's rows of `type` the plan makes, beside the store's: "-" lines
// for rows only the store holds, then "+" lines for rows only the build
// makes, each in name order; 1 when they differ.
Result<int> PrintRowDrift(Db& db, const SitePlan& plan, int64_t type, const Secrets& secrets) {
  // When the plan does not replace rows of this type there is nothing to compare with, and that
  // does not count as drift.
  if (!plan.Replaces(type)) {
    Printf("%s rows: not compared (%s)\n", RowKind(type), plan.outcome.message());
    return kAgree;
  }
  Result<std::vector<Vhostinfo>> stored = vhost_infos::GetByVhostAndType(db, plan.vhost, type);
  if (!stored.ok()) return stored.status();
  std::vector<std::string> in_store, planned;
  for (const Vhostinfo& info : *stored) in_store.push_back(RowLine({info.Name, type, info.Value}));
  for (const VhostRow& row : plan.Rows(type)) planned.push_back(RowLine(row));
  // The order of rows carries no meaning here, and std::set_difference needs sorted input.
  std::sort(in_store.begin(), in_store.end());
  std::sort(planned.begin(), planned.end());
  if (in_store == planned) {
    Printf("%s rows: %d, as the store's build makes them\n", RowKind(type), planned.size());
    return kAgree;
  }
  std::string diff = fmt::format(
      "--- vhost_info {} rows of {} (in the store)\n+++ vhost_info {} rows of {} (from the "
      "build)\n",
      RowKind(type), plan.vhost, RowKind(type), plan.vhost);
  std::vector<std::string> only_store, only_plan;
  // Duplicates count: a line held twice by the store and made once by the plan gives one "-" line.
  std::set_difference(in_store.begin(), in_store.end(), planned.begin(), planned.end(),
                      std::back_inserter(only_store));
  std::set_difference(planned.begin(), planned.end(), in_store.begin(), in_store.end(),
                      std::back_inserter(only_plan));
  for (const std::string& line : only_store) diff += "-" + line;
  for (const std::string& line : only_plan) diff += "+" + line;
  Printf("%s", secrets.Mask(diff));
  return kDrift;
}

// The certificate files the build writes (their content is never printed)
// and removes, against the disk; 1 when one differs.
int PrintCertificateDrift(const SitePlan& plan) {
  int result = kAgree;
  for (const CertFile& file : plan.certificates) {
    const char* drift = nullptr;
    // A file without content is one the build removes. If it is already gone, drift stays null and
    // no line is printed for it.
    if (!file.content) {
      std::error_code error;
      if (std::filesystem::exists(file.path, error)) drift = "on disk, the build removes it";
    } else if (Result<std::string> text = ReadFile(file.path); !text.ok()) {
      drift = "missing or unreadable, the build writes it";
    } else if (*text != *file.content) {
      drift = "differs from the store";
    }
    if (drift) {
      Printf("certificate file %s: %s\n", file.path, drift);
      result = kDrift;
    } else if (file.content) {
      Printf("certificate file %s: as the store has it\n", file.path);
    }
  }
  return result;
}

// The site is looked up first, so that an unknown name ends with kNoRows before anything is
// printed. An error from a later step ends the comparison, though rows may have been printed by
// then.
Result<int> Show(Node& node, Db& db, const std::string& name) {
  Result<Vhost> vhost = vhosts::GetVhost(db, name);
  if (!vhost.ok()) return vhost.status();
  RouterTable routers;
  if (Status loaded = LoadNode(node, db, routers); !loaded.ok()) return loaded;
  Result<SiteBacklog> backlog = ReadSiteBacklog(db, name);
  if (!backlog.ok()) return backlog.status();
  SiteSnapshot site = LoadSiteSnapshot(db, name, ShowEnv(node, routers));
  LoadBuildRows(db, site);
  Secrets secrets;
  // Must follow both loads above, so that the rows they bring are covered, and come before the
  // first print.
  CollectSecrets(*vhost, site, secrets);
  PrintRows(*vhost, site, secrets);
  Printf("pending rebuild: %s\n", OpText(backlog->pending_op));
  Printf("owed reload: %s\n", OpText(backlog->owed_op));
  // Planned only: nothing is written and nothing the build would print is.
  const SitePlan plan = PlanSite(site);
  const SitePlan::PublishAccess* access = plan.Access();
  // A site whose whole build is not made here still gets its access-only rebuilds.
  std::string path = access ? access->path : VhostAccessPath(node.paths, name);
  // The text is copied out here because the plan made by PlanAccessFile lasts only until the end
  // of this statement.
  std::string text = access ? access->text : PlanAccessFile(site).Access()->text;
  Printf("access file %s from the store:\n%s", path, secrets.Mask(text));
  Result<int> file = PrintDiff(path, text, secrets);
  if (!file.ok()) return file;
  int result = *file;
  // Drift in one type does not stop the other from being compared: file 0, host 1 and bind 0 give
  // 1.
  for (int64_t type : {kHostRow, kBindRow}) {
    Result<int> rows = PrintRowDrift(db, plan, type, secrets);
    if (!rows.ok()) return rows;
    result = std::max(result, *rows);
  }
  return std::max(result, PrintCertificateDrift(plan));
}

}  // namespace

// The name is checked before the store is opened, since it later becomes part of a file path.
int RunShow(Node& node, const std::string& site) {
  if (Status name = CheckPathName("show", site); !name.ok()) {
    Printf("%s\n", name.message());
    return kCannotTell;
  }
  Result<std::unique_ptr<Db>> db = Db::OpenReadOnly(node.paths.Db());
  // A failed open is turned into the same result type, so both kinds of failure are reported below
  // and end with status 2.
  Result<int> shown = db.ok() ? Show(node, **db, site) : Result<int>(db.status());
  if (shown.ok()) return *shown;
  if (shown.status().Is(kNoRows)) {
    Printf("unknown site [%s]\n", site);
  } else {
    Printf("show %s: %s\n", site, shown.status().message());
  }
  return kCannotTell;
}

}  // namespace qv
