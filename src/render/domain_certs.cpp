/*
 * Derives the file name of a domain's certificate or key and keeps that file in step with the
 * stored value, writing or removing it. The name is checked before the disk is touched, so a
 * rejected name changes no file.
 */
#include "render/domain_certs.h"

#include <unistd.h>

#include <algorithm>

#include "render/publish.h"
#include "render/punycode.h"
#include "util/file.h"
#include "util/log.h"

namespace qv {

std::string DomainCertFileName(const std::string& vhost, const std::string& domain, CertPart part) {
  std::string name = vhost + "_" + domain;
  std::replace(name.begin(), name.end(), '/', '_');
  name += part == CertPart::kCrt ? ".server.crt" : ".server.key";
  name = AsciiName(name);
  // With an ASCII name left as it is, site "s" and domain "*.example.com" give
  // "s__.example.com.server.crt".
  std::replace(name.begin(), name.end(), '*', '_');
  return name;
}

std::string buildPublicHttps(const Paths& paths, const std::string& vhost,
                             const std::string& domain, const std::string& value, CertPart part) {
  std::string name = DomainCertFileName(vhost, domain, part);
  Status checked = CheckPathName("buildPublicHttps", name);
  if (!checked.ok()) {
    Printf("build public ssl failed[%s]", checked.message());
    return {};
  }
  std::string path = paths.Ssl() + name;
  if (value.empty()) {
    ::unlink(path.c_str());
    return {};
  }
  Status written = createFile(path, value);
  if (!written.ok()) {
    Printf("build public ssl failed[%s]", written.message());
    return {};
  }
  return name;
}

}  // namespace qv
