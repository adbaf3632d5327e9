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

}  // namespace qv
