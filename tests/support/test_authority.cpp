/*
 * Builds X.509 certificates in memory with OpenSSL and writes them out as PEM. The constructor
 * makes two RSA keys and a self-signed authority; issue() then signs server certificates with the
 * authority's key and saves each beside the shared server key. Both go through make_certificate(),
 * which differs only in issuer, validity span and extension list. Failed OpenSSL steps become
 * exceptions through check().
 */
#include "support/test_authority.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <utility>

#include "support/temp_dir.h"

namespace quor::test {
namespace {

constexpr long kDay = 24L * 60 * 60;
// RSA, which every TLS stack the tests meet takes, Wine's included.
constexpr int kKeyBits = 2048;

// Deleters that let unique_ptr own OpenSSL objects, so a throw from check() frees the key or
// certificate in progress.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Certificate = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test authority: ") + what + " failed");
}

Pkey new_key() {
  Pkey key(EVP_RSA_gen(kKeyBits));
  check(key != nullptr, "RSA key generation");
  return key;
}

// Writes 16 random bytes into the serial the certificate already owns. With the top bit cleared
// (0xff becomes 0x7f), the DER integer needs no leading zero byte and stays within 16 bytes.
void set_random_serial(X509* cert) {
  unsigned char bytes[16];
  check(RAND_bytes(bytes, sizeof bytes) == 1, "serial number");
  bytes[0] &= 0x7f;  // positive
  BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
  check(number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert)) != nullptr,
        "serial number");
  BN_free(number);
}

// Parses `value` in OpenSSL's configuration syntax and appends the result (-1 means at the end).
// `context` supplies the certificates that values such as "hash" and "keyid:always" are computed
// from.
void add_extension(X509* cert, X509V3_CTX& context, int nid, const std::string& value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "certificate extension");
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed on either outcome, before check() can throw.
  X509_EXTENSION_free(extension);
  check(added, "certificate extension");
}

struct Span {
  long from_seconds;  // relative to now
  long until_seconds;
};

// Offsets for each case: `expired` runs from 30 days ago to one day ago. `current` leaves the
// switch for the final return, which starts a day back so that a small clock difference does not
// matter.
Span span_of(Validity validity) {
  switch (validity) {
    case Validity::expired: return {-30 * kDay, -kDay};
    case Validity::not_yet_valid: return {kDay, 30 * kDay};
    case Validity::current: break;
  }
  return {-kDay, 30 * kDay};
}

// A certificate for `subject_key` named `common_name`, signed by `issuer` (itself when null).
Certificate make_certificate(const std::string& common_name, EVP_PKEY* subject_key, Span span,
                             X509* issuer, EVP_PKEY* issuer_key,
                             const std::vector<std::pair<int, std::string>>& extensions) {
  Certificate cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  check(cert != nullptr && X509_set_version(cert.get(), 2) == 1, "certificate");
  set_random_serial(cert.get());
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), span.from_seconds) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), span.until_seconds) != nullptr,
        "validity");
  check(X509_set_pubkey(cert.get(), subject_key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                   -1, -1, 0) == 1,
        "subject name");
  // For a self-signed certificate the signer is the certificate itself, so its subject name must
  // be filled in before it is copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer name");
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // "hash" reads the subject's public key and "keyid" the signer's key identifier. The public key
  // is therefore set earlier, and the authority carries a subject key identifier of its own.
  X509V3_set_ctx(&context, signer, cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) add_extension(cert.get(), context, nid, value);
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's length, hence the test for more than zero.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return cert;
}

template <typename Write>
std::string pem_text(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && write(bio), "PEM writing");
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied out before the BIO is freed.
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

std::string certificate_text(X509* cert) {
  return pem_text([cert](BIO* bio) { return PEM_write_bio_X509(bio, cert) == 1; });
}

// With no cipher and no passphrase given, the key is written unencrypted and a server can load it
// without a prompt.
std::string key_text(EVP_PKEY* key) {
  return pem_text([key](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
}

}  // namespace

struct TestAuthority::Keys {
  Pkey authority_key;
  Certificate authority;
  Pkey server_key;  // one for every certificate issued: making RSA keys takes time
};

// The authority is valid from 60 days ago to 60 days ahead, which encloses every span of
// span_of(). An expired or not yet valid server certificate thus fails on its own dates, not on
// its issuer's.
TestAuthority::TestAuthority(const std::string& dir, const std::string& name)
    : dir_(dir), keys_(std::make_unique<Keys>()) {
  keys_->authority_key = new_key();
  keys_->server_key = new_key();
  keys_->authority = make_certificate(name, keys_->authority_key.get(), {-60 * kDay, 60 * kDay},
                                      nullptr, keys_->authority_key.get(),
                                      {{NID_basic_constraints, "critical,CA:TRUE"},
                                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                       {NID_subject_key_identifier, "hash"}});
  certificate_pem_ = certificate_text(keys_->authority.get());
}

// Defined here because unique_ptr needs the complete Keys type to destroy it.
TestAuthority::~TestAuthority() = default;

ServerCertificate TestAuthority::issue(const std::string& stem,
                                       const std::vector<std::string>& host_names,
                                       Validity validity) const {
  if (host_names.empty()) throw std::runtime_error("test authority: a certificate needs a name");
  std::string alternative_names;
  for (const std::string& host : host_names) {
    // Hosts "a.test" and "b.test" give "DNS:a.test,DNS:b.test".
    alternative_names += (alternative_names.empty() ? "DNS:" : ",DNS:") + host;
  }
  const Certificate cert = make_certificate(
      host_names.front(), keys_->server_key.get(), span_of(validity), keys_->authority.get(),
      keys_->authority_key.get(),
      {{NID_basic_constraints, "CA:FALSE"},
       {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
       {NID_ext_key_usage, "serverAuth"},
       {NID_subject_alt_name, alternative_names},
       {NID_subject_key_identifier, "hash"},
       {NID_authority_key_identifier, "keyid:always"}});
  // A stem used twice in the same folder overwrites the earlier pair.
  ServerCertificate files{dir_ + "/" + stem + ".pem", dir_ + "/" + stem + ".key"};
  write_file(files.certificate, certificate_text(cert.get()));
  write_file(files.key, key_text(keys_->server_key.get()));
  return files;
}

}  // namespace quor::test
