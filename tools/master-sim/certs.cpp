/*
 * Builds a CA and a server certificate in memory with OpenSSL, then writes each with its private
 * key as PEM files. GenerateCerts makes both keys first, then the self-signed CA, then the server
 * certificate, which takes its issuer name, key identifier and signature from the finished CA. No
 * file is written until both certificates exist, so a failure before that leaves at most the
 * directory. Unique pointers own the keys and certificates, and CertSpec only borrows them.
 */
#include "certs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "util/file.h"

namespace qv::sim {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

constexpr long kValiditySeconds = 10L * 365 * 24 * 3600;

// Reports the oldest entry of OpenSSL's error queue and then empties the queue, so a later failure
// cannot pick up a stale entry. With an empty queue the text stays "unknown error".
Status SslError(const std::string& what) {
  char text[256] = "unknown error";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return Status::Error(what + ": " + text);
}

Status AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (!ext) return SslError("certificate extension " + value);
  // Position -1 appends. The certificate stores its own copy, so `ext` is freed whether or not the
  // call succeeded.
  int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return added ? Status() : SslError("add extension " + value);
}

Status SetRandomSerial(X509* cert) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // At 63 bits the number is non-negative and fits in eight bytes.
  if (!serial || !BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert))) {
    return SslError("certificate serial");
  }
  return {};
}

struct CertSpec {
  std::string cn;
  bool is_ca = false;
  X509* issuer = nullptr;  // null: self-signed
  // Set together with `issuer` or not at all: the name comes from one and the signature from the
  // other, so a lone value would give a certificate that does not verify.
  EVP_PKEY* issuer_key = nullptr;
};

Result<CertPtr> MakeCert(EVP_PKEY* key, const CertSpec& spec) {
  CertPtr cert(X509_new(), X509_free);
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3)) return SslError("new certificate");
  if (Status s = SetRandomSerial(cert.get()); !s.ok()) return s;
  // Starting an hour in the past lets a peer whose clock runs a little behind accept a new
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds);
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1, -1,
                                  0) ||
      !X509_set_pubkey(cert.get(), key)) {
    return SslError("certificate name " + spec.cn);
  }
  // A self-signed certificate copies its own subject here, so the subject must already be filled
  // in.
  X509* issuer = spec.issuer ? spec.issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The extension values are computed from this context: "hash" from the subject's public key,
  // "keyid" from the issuer's subject key identifier. The key must therefore be set before this
  // point, and the CA needs its identifier extension before it can issue.
  X509V3_set_ctx(&ctx, issuer, cert.get(), nullptr, nullptr, 0);
  std::vector<std::pair<int, std::string>> extensions;
  if (spec.is_ca) {
    extensions = {{NID_basic_constraints, "critical,CA:TRUE"},
                  {NID_key_usage, "critical,keyCertSign,cRLSign"},
                  {NID_subject_key_identifier, "hash"}};
  } else {
    extensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                  {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                  {NID_ext_key_usage, "serverAuth"},
                  {NID_subject_alt_name, "DNS:" + spec.cn + ",DNS:localhost,IP:127.0.0.1,IP:::1"},
                  {NID_authority_key_identifier, "keyid"}};
  }
  for (const auto& [nid, value] : extensions) {
    if (Status s = AddExtension(cert.get(), &ctx, nid, value); !s.ok()) return s;
  }
  EVP_PKEY* signer = spec.issuer_key ? spec.issuer_key : key;
  // Signing comes last because the signature covers the name, dates, key and extensions set above.
  if (!X509_sign(cert.get(), signer, EVP_sha256())) return SslError("sign certificate");
  return cert;
}

// Writes a PEM file through `write`, creating it with `mode`.
template <class Write>
Status WritePem(const std::string& path, mode_t mode, Write write) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  // The mode given to open applies only to a newly created file and is reduced by the umask.
  // fchmod sets it exactly, also on an existing file, before any key bytes are written.
  if (fd < 0 || ::fchmod(fd, mode) != 0) {
    Status status = Status::Error("open " + path + ": " + ErrnoText(errno));
    if (fd >= 0) ::close(fd);
    return status;
  }
  FILE* file = ::fdopen(fd, "w");
  if (!file) {
    ::close(fd);
    return Status::Error("open " + path + ": " + ErrnoText(errno));
  }
  bool written = write(file);
  // From fdopen on, the FILE owns the descriptor, so it is closed even when `write` failed.
  // Buffered data is flushed here, so a full disk may show up only in this result.
  bool closed = std::fclose(file) == 0;
  if (!written) return SslError("write " + path);
  if (!closed) return Status::Error("write " + path + ": " + ErrnoText(errno));
  return {};
}

Status WriteKeyPair(const std::string& dir, const std::string& base, EVP_PKEY* key, X509* cert) {
  Status s = WritePem(dir + "/" + base + ".key", 0600, [&](FILE* f) {
    return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  if (!s.ok()) return s;
  return WritePem(dir + "/" + base + ".pem", 0644,
                  [&](FILE* f) { return PEM_write_X509(f, cert) == 1; });
}

KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

}  // namespace

Status GenerateCerts(const std::string& dir, const std::string& cn) {
  std::error_code ec;
  // A directory that already exists is not an error.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Status::Error("create " + dir + ": " + ec.message());

  KeyPtr ca_key = NewKey();
  KeyPtr server_key = NewKey();
  if (!ca_key || !server_key) return SslError("generate key");
  auto ca = MakeCert(ca_key.get(), {.cn = cn + " test CA", .is_ca = true});
  if (!ca.ok()) return ca.status();
  auto server = MakeCert(server_key.get(),
                         {.cn = cn, .issuer = ca->get(), .issuer_key = ca_key.get()});
  if (!server.ok()) return server.status();

  if (Status s = WriteKeyPair(dir, "ca", ca_key.get(), ca->get()); !s.ok()) return s;
  return WriteKeyPair(dir, "server", server_key.get(), server->get());
}

}  // namespace qv::sim
