#pragma once
// Certificate and key files of one domain of a site, in the site-file
// directory. Names are "<site>_<domain>.server.crt" / ".server.key" with
// every "/" and, after the IDN conversion, every "*" turned into "_".

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/node.h"
#include "util/file.h"

namespace qv {

enum class CertPart { kCrt, kKey };

// The certificate and key files present in the site-file directory, listed
// once by a rebuild of every site. Each host name without a certificate of
// its own removes its two files, which are seldom there; the listing spares
// those removals, half of a rebuilt site's system calls. Only site builds
// write these names, and they keep the listing true as they go.
class CertFiles {
 public:
  // The files of `dir` named like certificates or keys; null when the
  // directory cannot be read, and then every removal is tried.
  static std::shared_ptr<CertFiles> List(const std::string& dir);

  bool Present(const std::string& name) const { return names_.contains(name); }
  void Added(const std::string& name) { names_.insert(name); }
  void Removed(const std::string& name) { names_.erase(name); }

 private:
  std::unordered_set<std::string> names_;
};

// The file name (not the path) of a domain's certificate or key.
std::string DomainCertFileName(const std::string& vhost, const std::string& domain, CertPart part);

// The path of a domain's certificate or key in the site-file directory, or
// the path check's error for a name that would leave it.
Result<std::string> DomainCertPath(const Paths& paths, const std::string& vhost,
                                   const std::string& domain, CertPart part);

// A certificate or key file a build writes, or removes when it has no content.
struct CertFile {
  std::string name;  // in the site-file directory
  std::string path;
  std::optional<std::string> content;
};

// The file of a domain's certificate or key holding `value`, or to be
// removed when `value` is empty; the path check's error for a name that would
// leave the directory.
Result<CertFile> PlanCertFile(const Paths& paths, const std::string& vhost,
                              const std::string& domain, const std::string& value, CertPart part);

// Writes or removes the file (a missing one is removed already). A failed
// removal leaves the file and is no error. `listed`, when given, is the
// directory's listing: a file it does not hold is not removed, and it
// follows what is written and removed. `dirs` as for WriteFileAtomic.
Status ApplyCertFile(const CertFile& file, CertFiles* listed, DirSync* dirs);

// Writes `value` as the domain's certificate or key and returns the file
// name; an empty `value` removes the file (missing is fine) and returns "".
// A failed write prints "build public ssl failed[%s]" and returns "".
// `listed`, when given, is the directory's listing: a file it does not hold
// is not removed, and it follows what is written and removed.
std::string buildPublicHttps(const Paths& paths, const std::string& vhost,
                             const std::string& domain, const std::string& value, CertPart part,
                             CertFiles* listed = nullptr);

}  // namespace qv
