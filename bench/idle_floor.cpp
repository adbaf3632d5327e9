// idle-floor: a trivial process linked with the libraries the agent links,
// touching each once, then waiting idle until its standard input closes. Its
// resident set is the floor under the agent's idle memory.
//   idle-floor [--tls CAFILE]
// With --tls it also makes what any TLS client holds: a client context that
// trusts CAFILE, and one connection object (no handshake).

#include <curl/curl.h>
#include <fmt/format.h>
#include <microhttpd.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <png.h>
#include <sqlite3.h>
#include <zlib.h>

#include <cstdio>
#include <pugixml.hpp>
#include <string_view>

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--tls") {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx || SSL_CTX_load_verify_locations(ctx, argv[2], nullptr) != 1 || !SSL_new(ctx)) {
      std::fputs("idle-floor: no TLS context\n", stderr);
      return 1;
    }
  } else if (argc != 1) {
    std::fputs("usage: idle-floor [--tls CAFILE]\n", stderr);
    return 2;
  }
  pugi::xml_document doc;
  doc.append_child("floor");
  fmt::print("ready {} {} {} {} {} {}\n", sqlite3_libversion(), curl_version(),
             OpenSSL_version(OPENSSL_VERSION), MHD_get_version(), png_get_libpng_ver(nullptr),
             zlibVersion());
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return 0;
}
