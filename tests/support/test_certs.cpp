// Test certificates with OpenSSL: P-256 keys (quick to make), SHA-256 signatures.
#include "support/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace support {
namespace {

// Builds a self-signed CA and certificates signed by it, and writes them as PEM. TestCa keeps the
// CA's key and certificate for its lifetime; Issue() makes a new key and certificate for each call
// and frees both after writing them. Both kinds go through the same steps: newCert fills the basic
// fields, the issuer and extensions follow, and signing comes last because the signature covers
// everything before it.
EVP_PKEY* newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) {
    throw std::runtime_error("test certificates: cannot make a key");
  }
  return k;
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names the issuer and subject certificates, from which values such as "hash" and
  // "keyid" are worked out.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) {
    throw std::runtime_error("test certificates: bad extension " + value);
  }
  // X509_add_ext stores a copy, so the extension is freed here; -1 appends it at the end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const std::string& commonName, std::chrono::seconds notBefore,
              std::chrono::seconds notAfter) {
  // One counter serves all CAs of the process, so no two certificates made here share a serial
  // number.
  static std::atomic<long> serial{1};
  X509* c = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the version that has extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  // Both times are offsets in seconds from now, so a negative one lies in the past.
  X509_gmtime_adj(X509_getm_notBefore(c), static_cast<long>(notBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>(notAfter.count()));
  X509_set_pubkey(c, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return c;
}

template <typename F>
void writePem(const std::filesystem::path& file, F&& write) {
  FILE* f = std::fopen(file.c_str(), "w");
  if (f == nullptr) {
    throw std::runtime_error("test certificates: cannot write " + file.string());
  }
  // The result is kept until the file is closed, so a failed encoding does not leak it. The PEM
  // writers return 1 on success.
  const bool ok = write(f) == 1;
  std::fclose(f);
  if (!ok) {
    throw std::runtime_error("test certificates: cannot encode " + file.string());
  }
}

}  // namespace

TestCa::TestCa(const std::string& name) : key_(newKey()) {
  // Valid from an hour ago for seven days, which encloses the default validity in CertOptions.
  cert_ = newCert(key_, name, std::chrono::seconds(-3600), std::chrono::seconds(7 * 24 * 3600));
  X509_set_issuer_name(cert_, X509_get_subject_name(cert_));
  addExt(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
  addExt(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Needs the public key that newCert has set. Issue() relies on this identifier, since "keyid"
  // copies it from the CA certificate.
  addExt(cert_, cert_, NID_subject_key_identifier, "hash");
  X509_sign(cert_, key_, EVP_sha256());
}

TestCa::~TestCa() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

void TestCa::WriteCertificate(const std::filesystem::path& file) const {
  writePem(file, [&](FILE* f) { return PEM_write_X509(f, cert_); });
}

void TestCa::Issue(const CertOptions& o, const std::filesystem::path& certFile,
                   const std::filesystem::path& keyFile) const {
  EVP_PKEY* key = newKey();
  X509* c = newCert(key, o.commonName, o.notBefore, o.notAfter);
  // Must equal the CA's subject name, by which a verifier finds the issuer.
  X509_set_issuer_name(c, X509_get_subject_name(cert_));
  addExt(c, cert_, NID_basic_constraints, "critical,CA:FALSE");
  addExt(c, cert_, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExt(c, cert_, NID_ext_key_usage, "serverAuth,clientAuth");
  addExt(c, cert_, NID_authority_key_identifier, "keyid");
  std::string san;
  for (const auto& d : o.dnsNames) {
    san += (san.empty() ? "DNS:" : ",DNS:") + d;
  }
  for (const auto& ip : o.ipAddresses) {
    san += (san.empty() ? "IP:" : ",IP:") + ip;
  }
  if (!san.empty()) {
    addExt(c, cert_, NID_subject_alt_name, san);
  }
  // Signed with the CA's key; the fresh key appears in the certificate only as its public half.
  X509_sign(c, key_, EVP_sha256());
  try {
    writePem(certFile, [&](FILE* f) { return PEM_write_X509(f, c); });
    writePem(keyFile, [&](FILE* f) { return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); });
  } catch (...) {
    X509_free(c);
    EVP_PKEY_free(key);
    throw;
  }
  X509_free(c);
  EVP_PKEY_free(key);
}

}  // namespace support
