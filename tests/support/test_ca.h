// A certificate authority made in memory for one test run (or one run of
// the development service), and server certificates issued by it. Keys are
// ECDSA P-256; nothing is read from or kept on disk except the authority's
// PEM file that clients are told to trust.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tallowmere::test {

// A server certificate and its private key, both PEM.
struct IssuedCertificate {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  // The authority of this process, made on first use.
  static std::expected<const TestCa*, std::string> instance();

  const std::string& pem() const { return pem_; }
  // The authority's certificate as a PEM file in a private temporary folder
  // that lives as long as the process.
  const std::filesystem::path& file() const { return file_; }

  // A certificate for 127.0.0.1 and "localhost" plus the given DNS names.
  std::expected<IssuedCertificate, std::string> issue(const std::vector<std::string>& dns_names) const;

  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

 private:
  TestCa() = default;
  void* cert_ = nullptr;  // X509*
  void* key_ = nullptr;   // EVP_PKEY*
  std::string pem_;
  std::filesystem::path dir_;
  std::filesystem::path file_;
};

}  // namespace tallowmere::test
