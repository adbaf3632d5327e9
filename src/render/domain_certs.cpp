/*
 * Names, writes and removes the certificate and key files of single domains. PlanCertFile turns a
 * value into a CertFile without touching the disk, and ApplyCertFile carries it out, so the two
 * steps can be run apart; buildPublicHttps runs both at once. A CertFiles listing, when passed
 * along, saves removals of files that are not there, and stays usable only while each write and
 * removal is reported to it.
 */
#include "render/domain_certs.h"

#include <algorithm>
#include <filesystem>

#include "render/publish.h"
#include "render/punycode.h"
#include "util/file.h"
#include "util/log.h"

namespace qv {

// For site "site1" and domain "*.example.com" the certificate is "site1__.example.com.server.crt":
// one underscore joins the parts, the other replaces the star.
std::string DomainCertFileName(const std::string& vhost, const std::string& domain, CertPart part) {
  std::string name = vhost + "_" + domain;
  std::replace(name.begin(), name.end(), '/', '_');
  name += part == CertPart::kCrt ? ".server.crt" : ".server.key";
  name = AsciiName(name);
  std::replace(name.begin(), name.end(), '*', '_');
  return name;
}

Result<std::string> DomainCertPath(const Paths& paths, const std::string& vhost,
                                   const std::string& domain, CertPart part) {
  std::string name = DomainCertFileName(vhost, domain, part);
  Status checked = CheckPathName("buildPublicHttps", name);
  if (!checked.ok()) return checked;
  return paths.Ssl() + name;
}

std::shared_ptr<CertFiles> CertFiles::List(const std::string& dir) {
  auto files = std::make_shared<CertFiles>();
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(".server.crt") || name.ends_with(".server.key")) files->Added(name);
  }
  // A partly read directory gives null too: Present() would answer false for a file not reached,
  // and its removal would be skipped.
  return error ? nullptr : files;
}

Result<CertFile> PlanCertFile(const Paths& paths, const std::string& vhost,
                              const std::string& domain, const std::string& value, CertPart part) {
  Result<std::string> path = DomainCertPath(paths, vhost, domain, part);
  if (!path.ok()) return path.status();
  // Cutting the directory off the checked path gives back the bare name, which is the key
  // CertFiles uses.
  CertFile file{path->substr(paths.Ssl().size()), *path, std::nullopt};
  if (!value.empty()) file.content = value;
  return file;
}

Status ApplyCertFile(const CertFile& file, CertFiles* listed, DirSync* dirs) {
  if (!file.content) {
    if (listed && !listed->Present(file.name)) return {};
    // A removal that failed leaves the file, and the listing holding it.
    if (RemoveFile(file.path, dirs).ok() && listed) listed->Removed(file.name);
    return {};
  }
  Status written = createFile(file.path, *file.content, dirs);
  if (written.ok() && listed) listed->Added(file.name);
  return written;
}

std::string buildPublicHttps(const Paths& paths, const std::string& vhost,
                             const std::string& domain, const std::string& value, CertPart part,
                             CertFiles* listed) {
  Result<CertFile> file = PlanCertFile(paths, vhost, domain, value, part);
  // After this line an OK status implies that `file` holds a value, which the return below relies
  // on.
  Status status = file.ok() ? ApplyCertFile(*file, listed, nullptr) : file.status();
  if (!status.ok()) {
    Printf("build public ssl failed[%s]", status.message());
    return {};
  }
  return file->content ? file->name : std::string();
}

}  // namespace qv
