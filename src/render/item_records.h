#pragma once
// Site item values that more than one builder reads. Each is a JSON object
// decoded with the project's rules (keys without regard to letter case).

#include <cstdint>
#include <string>
#include <tuple>

#include "util/json.h"

namespace qv {

// The item "https": the site's own certificate and TLS settings. Port and
// Http2HttpsCode serve only the node-group HTTPS configuration; Hsts is the
// HSTS lifetime in months.
struct HttpsValue {
  std::string Certificate;  // PEM
  std::string Key;          // PEM private key: never printed
  std::string Cipher;
  std::string Protocols;
  int64_t Http2 = 0;
  int64_t Early_data = 0;
  std::string Port;
  int64_t Hsts = 0;
  int64_t Http2HttpsCode = 0;
  static constexpr auto Fields() {
    using R = HttpsValue;
    return std::tuple{json::Field("Certificate", &R::Certificate),
                      json::Field("Key", &R::Key),
                      json::Field("Cipher", &R::Cipher),
                      json::Field("Protocols", &R::Protocols),
                      json::Field("Http2", &R::Http2),
                      json::Field("early_data", &R::Early_data),
                      json::Field("Port", &R::Port),
                      json::Field("Hsts", &R::Hsts),
                      json::Field("Http2HttpsCode", &R::Http2HttpsCode)};
  }
};

// The anti-CC challenge of a site ("anticc") and of the node group
// (".anticc").
struct AnticcValue {
  std::string Request;
  std::string Second;
  int64_t Model = 0;
  std::string Custom;
  static constexpr auto Fields() {
    using R = AnticcValue;
    return std::tuple{json::Field("Request", &R::Request), json::Field("Second", &R::Second),
                      json::Field("Model", &R::Model), json::Field("Custom", &R::Custom)};
  }
};

// A request-rate limit per client, of a site ("ipfrequency") and of the
// node group (".ipfrequency").
struct iprateValue {
  int64_t Type = 0;
  int64_t Time = 0;
  int64_t Second = 0;
  int64_t Exist_second = 0;
  static constexpr auto Fields() {
    using R = iprateValue;
    return std::tuple{json::Field("Type", &R::Type), json::Field("Time", &R::Time),
                      json::Field("Second", &R::Second),
                      json::Field("Exist_second", &R::Exist_second)};
  }
};

// The "sslmaster" item: the certificate ownership check of a site's domain.
struct SslMasterInfo {
  std::string Md5_value;
  std::string Sha1_value;
  int64_t Domain_id = 0;
  int64_t Ssl_status = 0;
  std::string Domain;
  static constexpr auto Fields() {
    using R = SslMasterInfo;
    return std::tuple{json::Field("md5_value", &R::Md5_value),
                      json::Field("sha1_value", &R::Sha1_value),
                      json::Field("domain_id", &R::Domain_id),
                      json::Field("ssl_status", &R::Ssl_status), json::Field("domain", &R::Domain)};
  }
};

}  // namespace qv
