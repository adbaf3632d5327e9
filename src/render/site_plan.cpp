#include "render/site_plan.h"

#include <initializer_list>

#include "render/access_file.h"
#include "render/publish.h"
#include "store/site_items.h"
#include "util/file.h"

namespace qv {

std::vector<VhostRow> SitePlan::Rows(int64_t type) const {
  std::vector<VhostRow> rows;
  for (const Step& step : steps) {
    if (const auto* add = std::get_if<AddRow>(&step); add && add->row.type == type) {
      rows.push_back(add->row);
    } else if (const auto* mapping = std::get_if<PortMapping>(&step)) {
      for (const VhostRow* row : {&mapping->bind, &mapping->host}) {
        if (row->type == type) rows.push_back(*row);
      }
    }
  }
  return rows;
}

bool SitePlan::Replaces(int64_t type) const {
  for (const Step& step : steps) {
    if (const auto* clear = std::get_if<ClearRows>(&step); clear && clear->type == type) {
      return true;
    }
  }
  return false;
}

const SitePlan::PublishAccess* SitePlan::Access() const {
  for (const Step& step : steps) {
    if (const auto* access = std::get_if<PublishAccess>(&step)) return access;
  }
  return nullptr;
}

std::vector<std::string> SitePlan::Notes() const {
  std::vector<std::string> notes;
  for (const Step& step : steps) {
    if (const auto* line = std::get_if<LoggedLine>(&step)) notes.push_back(line->text);
  }
  return notes;
}

void PlanWriter::Add(SitePlan::Step step) {
  TakeLines();
  plan_.steps.push_back(std::move(step));
}

void PlanWriter::TakeLines() {
  for (LoggedLine& line : capture_.Take()) plan_.steps.emplace_back(std::move(line));
}

void PlanVhostAccess(PlanWriter& writer, const SiteSnapshot& site) {
  const std::string& vhost = site.vhost;
  Printf("\tbuild %s access.xml.\n", vhost);
  std::string text = RenderVhostAccess(site);
  std::string path = VhostAccessPath(site.env.node->paths, vhost);
  Printf("\taccess file , %s\n", path);
  // Site names come from the master; one must never lead out of cdn_home.
  writer.Add(
      SitePlan::PublishAccess{path, std::move(text), CheckPathName("BuildVhostConfig", vhost)});
}

SitePlan PlanAccessFile(const SiteSnapshot& site) {
  SitePlan plan{.vhost = site.vhost};
  {
    PlanWriter writer(plan);
    PlanVhostAccess(writer, site);
  }
  return plan;
}

Status BuildVhostConfig(Db& db, const std::string& vhost, const RenderEnv& env) {
  SiteSnapshot site = LoadSiteSnapshot(db, vhost, env);
  return ApplySitePlan(db, PlanAccessFile(site), site.env);
}

namespace {

// Makes the steps of one plan; the answer of a refused access-rule file is
// kept for the end.
class Applier {
 public:
  Applier(Db& db, const SitePlan& plan, const RenderEnv& env) : db_(db), plan_(plan), env_(env) {}

  Status operator()(const LoggedLine& line) {
    WriteLog(line.stream, line.text);
    return {};
  }
  Status operator()(const SitePlan::ClearRows& clear) {
    if (Status written = WriteCertificates(); !written.ok()) return written;
    return vhost_infos::DelByVhostAndType(db_, plan_.vhost, clear.type);
  }
  Status operator()(const SitePlan::AddRow& add) {
    if (Status written = WriteCertificates(); !written.ok()) return written;
    return Add(add.row);
  }
  Status operator()(const SitePlan::PublishAccess& access) {
    Status status = access.checked;
    if (status.ok())
      status = PublishXmlFile(access.path, access.text, plan_.vhost, 0600, db_.dirs());
    if (!status.ok() && !status.Is(kErrorBrokenFile)) {
      Printf("create [%s] error [%s]\n", access.path, status.message());
      return status;
    }
    access_ = status;
    return {};
  }
  Status operator()(const SitePlan::PortMapping& mapping) {
    Status status = Add(mapping.bind);
    if (status.ok()) status = Add(mapping.host);
    if (!status.ok()) {
      Printf("build vhost [%s] port [%d] err [%s] \n", plan_.vhost, mapping.port, status.message());
    }
    return status;
  }

  // What the plan answers once every step is made.
  Status Answer() const { return plan_.outcome.ok() ? access_ : plan_.outcome; }

 private:
  Status Add(const VhostRow& row) {
    return vhost_infos::AddRow(db_, plan_.vhost, row.name, row.type, row.value, 0);
  }

  // Before the first row is touched, so that no row names a certificate
  // that is not on disk.
  Status WriteCertificates() {
    if (certificates_written_) return {};
    certificates_written_ = true;
    for (const CertFile& file : plan_.certificates) {
      Status status = ApplyCertFile(file, env_.cert_files.get(), db_.dirs());
      if (!status.ok()) {
        Printf("build public ssl failed[%s]", status.message());
        return status;
      }
    }
    return {};
  }

  Db& db_;
  const SitePlan& plan_;
  const RenderEnv& env_;
  bool certificates_written_ = false;
  Status access_;
};

}  // namespace

Status ApplySitePlan(Db& db, const SitePlan& plan, const RenderEnv& env) {
  Applier applier(db, plan, env);
  for (const SitePlan::Step& step : plan.steps) {
    if (Status status = std::visit(applier, step); !status.ok()) return status;
  }
  return applier.Answer();
}

}  // namespace qv
