// idle-floor: a trivial process linked with the libraries the agent links,
// touching each once, then waiting idle until its standard input closes. Its
// resident set is the floor under the agent's idle memory.

#include <curl/curl.h>
#include <fmt/format.h>
#include <microhttpd.h>
#include <openssl/crypto.h>
#include <png.h>
#include <sqlite3.h>
#include <zlib.h>

#include <cstdio>
#include <pugixml.hpp>

int main() {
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
