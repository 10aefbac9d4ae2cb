// Certificates made at test time for TLS peers (the broker's TLS listener, clients): a CA of the test's own and
// certificates it signs, for chosen names and validity dates, written as PEM files into a temporary folder.
// Nothing here is ever committed as a file. Used from the test's main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace support {

struct CertOptions {
  std::string commonName = "localhost";
  std::vector<std::string> dnsNames{"localhost"};            // subjectAltName DNS entries
  std::vector<std::string> ipAddresses{"127.0.0.1", "::1"};  // subjectAltName IP entries
  // Validity, relative to now: the default is valid from a minute ago for a day; a past notAfter is expired.
  std::chrono::seconds notBefore{-60};
  std::chrono::seconds notAfter{24 * 3600};
};

class TestCa {
 public:
  explicit TestCa(const std::string& name = "Quorvex Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The CA certificate as PEM.
  void WriteCertificate(const std::filesystem::path& file) const;
  // A certificate with a fresh key, signed by this CA, usable by servers and clients; PEM files.
  void Issue(const CertOptions& options, const std::filesystem::path& certFile,
             const std::filesystem::path& keyFile) const;

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

}  // namespace support
