#pragma once
// Certificate and key files of one domain of a site, in the site-file
// directory. Names are "<site>_<domain>.server.crt" / ".server.key" with
// every "/" and, after the IDN conversion, every "*" turned into "_".

#include <string>

#include "core/node.h"

namespace qv {

enum class CertPart { kCrt, kKey };

// The file name (not the path) of a domain's certificate or key.
std::string DomainCertFileName(const std::string& vhost, const std::string& domain, CertPart part);

// Writes `value` as the domain's certificate or key and returns the file
// name; an empty `value` removes the file (missing is fine) and returns "".
// A failed write prints "build public ssl failed[%s]" and returns "".
std::string buildPublicHttps(const Paths& paths, const std::string& vhost,
                             const std::string& domain, const std::string& value, CertPart part);

}  // namespace qv
