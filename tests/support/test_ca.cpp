/*
 * Creates one certificate authority per process with OpenSSL and issues server certificates signed
 * by it. instance() builds the authority under a lock, writes its certificate to a PEM file and
 * keeps certificate and key in memory; issue() makes a new key, has its certificate signed by the
 * authority and returns both as PEM text. Both build their certificates in make_certificate.
 * Failures come back as std::expected errors, and OpenSSL objects sit in owning pointers until a
 * finished TestCa takes them over.
 */
#include "support/test_ca.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tallowmere::test {
namespace {

struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* c) const { X509_free(c); } };
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string openssl_error(const char* what) {
  std::string text = what;
  // Takes the oldest error in this thread's queue; the rest is cleared below so that a later
  // failure does not report a stale reason.
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL where derived values come from: "hash" is computed from the
  // subject's public key and "keyid:always" is taken from the issuer. The public key must
  // therefore be set before extensions are added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext appends a copy (-1 means at the end), so ext is freed on success and failure
  // alike.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key`, signed by `issuer_key` (self-signed when issuer is null).
std::expected<CertPtr, std::string> make_certificate(EVP_PKEY* key, const std::string& common_name,
                                                     X509* issuer, EVP_PKEY* issuer_key,
                                                     const std::vector<std::pair<int, std::string>>& extensions) {
  CertPtr cert{X509_new()};
  if (!cert) return std::unexpected(openssl_error("X509_new"));
  // The version field counts from zero: 2 means X.509 v3, the version that has extensions.
  X509_set_version(cert.get(), 2);

  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial{BN_new(), &BN_free};
  // Certificates of one issuer need distinct serials. 120 random bits make a repeat unlikely and
  // take 15 bytes, within the 20 that X.509 allows.
  if (!serial || BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return std::unexpected(openssl_error("certificate serial"));
  }
  // Valid from an hour ago (clock skew between processes does not matter on
  // one machine, but a certificate made this second must already be valid)
  // for thirty days, long enough for a development service left running.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // The offset is in seconds from now: 30 * 24 * 3600 = 2,592,000.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  if (X509_set_pubkey(cert.get(), key) != 1) return std::unexpected(openssl_error("X509_set_pubkey"));

  // Points into the certificate, so the entries land there directly and the name must not be
  // freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Tallowmere tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject name has to be filled in before it
  // is copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1) {
    return std::unexpected(openssl_error("X509_set_issuer_name"));
  }
  for (const auto& [nid, value] : extensions) {
    if (!add_extension(cert.get(), signer, nid, value)) {
      return std::unexpected(openssl_error("certificate extension"));
    }
  }
  // Signing comes last because the signature covers everything set above. The call returns the
  // signature's size, 0 on failure.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    return std::unexpected(openssl_error("X509_sign"));
  }
  return cert;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The data belongs to the BIO and has no terminating zero, hence the explicit length and the
  // copy.
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::expected<std::string, std::string> cert_pem(X509* cert) {
  BioPtr bio{BIO_new(BIO_s_mem())};
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return std::unexpected(openssl_error("PEM_write_bio_X509"));
  return bio_text(bio.get());
}

std::expected<std::string, std::string> key_pem(EVP_PKEY* key) {
  BioPtr bio{BIO_new(BIO_s_mem())};
  // No cipher and no passphrase: the key is written unencrypted.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(openssl_error("PEM_write_bio_PrivateKey"));
  }
  return bio_text(bio.get());
}

// A DNS name goes into an OpenSSL configuration string, so only the
// characters of host names are let through.
bool is_plain_dns_name(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '*';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Also runs for an authority that instance() gave up on halfway: the OpenSSL free functions accept
// null, and the folder is removed if it was already made.
TestCa::~TestCa() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::expected<const TestCa*, std::string> TestCa::instance() {
  static std::mutex mutex;
  static std::unique_ptr<TestCa> ca;
  // A failure is remembered, so later calls return the same error without trying again.
  static std::string failure;
  std::lock_guard lock(mutex);
  if (ca) return ca.get();
  if (!failure.empty()) return std::unexpected(failure);

  auto made = [&]() -> std::expected<std::unique_ptr<TestCa>, std::string> {
    KeyPtr key{EVP_EC_gen("P-256")};
    if (!key) return std::unexpected(openssl_error("EVP_EC_gen"));
    auto cert = make_certificate(key.get(), "Tallowmere test authority", nullptr, nullptr,
                                 {{NID_basic_constraints, "critical,CA:TRUE"},
                                  {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                  {NID_subject_key_identifier, "hash"}});
    if (!cert) return std::unexpected(cert.error());
    auto pem = cert_pem(cert->get());
    if (!pem) return std::unexpected(pem.error());

    // The constructor is private, which rules out make_unique.
    std::unique_ptr<TestCa> result{new TestCa()};
    std::string pattern = (std::filesystem::temp_directory_path() / "tallowmere-ca-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected("cannot make a folder for the test authority");
    result->dir_ = pattern;
    result->file_ = result->dir_ / "tallowmere-test-ca.pem";
    std::ofstream out(result->file_, std::ios::binary);
    out << *pem;
    // Closed before the check, so that an error in writing out the buffer shows in the stream's
    // state.
    out.close();
    if (!out) return std::unexpected("cannot write " + result->file_.string());
    result->pem_ = std::move(*pem);
    // Ownership passes only after the last step that can fail; until then the smart pointers free
    // both objects on an early return.
    result->key_ = key.release();
    result->cert_ = cert->release();
    return result;
  }();
  if (!made) {
    failure = made.error();
    return std::unexpected(failure);
  }
  ca = std::move(*made);
  return ca.get();
}

std::expected<IssuedCertificate, std::string> TestCa::issue(const std::vector<std::string>& dns_names) const {
  std::string san = "IP:127.0.0.1,DNS:localhost";
  for (const auto& name : dns_names) {
    if (!is_plain_dns_name(name)) return std::unexpected("not a host name: " + name);
    san += ",DNS:" + name;
  }
  KeyPtr key{EVP_EC_gen("P-256")};
  if (!key) return std::unexpected(openssl_error("EVP_EC_gen"));
  // "keyid:always" fails when the issuer has no subject key identifier, so the authority's own
  // "hash" extension in instance() must stay.
  auto cert = make_certificate(key.get(), "127.0.0.1", static_cast<X509*>(cert_), static_cast<EVP_PKEY*>(key_),
                               {{NID_basic_constraints, "critical,CA:FALSE"},
                                {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                                {NID_ext_key_usage, "serverAuth"},
                                {NID_subject_key_identifier, "hash"},
                                {NID_authority_key_identifier, "keyid:always"},
                                {NID_subject_alt_name, san}});
  if (!cert) return std::unexpected(cert.error());
  auto cert_text = cert_pem(cert->get());
  if (!cert_text) return std::unexpected(cert_text.error());
  auto key_text = key_pem(key.get());
  if (!key_text) return std::unexpected(key_text.error());
  return IssuedCertificate{std::move(*cert_text), std::move(*key_text)};
}

}  // namespace tallowmere::test
