/*
 * Supplies two signing keys for the test process, each generated on first use and then kept until
 * exit. A key is written by the publisher's generator, read back through OpenSSL and used by
 * sign_hex_with(). test_service_settings() puts the first key's public half into the settings, so
 * signatures from sign_hex() match them while those of the stranger key do not.
 */
#include "support/test_keys.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/hex.h"
#include "publish.h"
#include "support/temp_dir.h"

namespace quor::test {
namespace {

// Made with the publisher's own keygen, so the tests sign exactly as an operator would. The
// folder with the key goes away when the process ends.
struct KeyMaterial {
  // `dir` is initialised before this body runs, so the folder exists when the key file is named
  // and written. An unreadable key file ends in the same exception as an unparsable one.
  explicit KeyMaterial(const char* file_name) {
    pair.private_key_file = dir / file_name;
    pair.public_hex = publish::generate_key_file(pair.private_key_file);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(pair.private_key_file.c_str(), "rb"),
                                                  &BIO_free);
    if (bio) private_key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!private_key) throw std::runtime_error("cannot load the test key");
  }
  TempDir dir{"quor-test-key"};
  TestKeyPair pair;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> private_key{nullptr, &EVP_PKEY_free};
};

// The function-local static is made once even when several threads ask first; if making it throws,
// the next call tries again.
KeyMaterial& key_material() {
  static KeyMaterial material("release_key.pem");
  return material;
}

KeyMaterial& stranger_key_material() {
  static KeyMaterial material("stranger_key.pem");
  return material;
}

// Produces a 64-byte Ed25519 signature as 128 hex digits. One mutex serves both keys, so signing
// runs one call at a time.
std::string sign_hex_with(EVP_PKEY* private_key, std::string_view bytes) {
  static std::mutex sign_mutex;
  std::lock_guard<std::mutex> lock(sign_mutex);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  // An empty view may hold a null pointer; this gives OpenSSL a valid address, with a length of 0.
  static const unsigned char kEmpty = 0;
  const auto* data =
      bytes.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(bytes.data());
  // The digest argument is null because Ed25519 does its own hashing and OpenSSL refuses a
  // separate digest for it.
  if (!context ||
      EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, private_key) != 1 ||
      EVP_DigestSign(context.get(), signature, &length, data, bytes.size()) != 1) {
    throw std::runtime_error("cannot sign with the test key");
  }
  return to_hex_lower(signature, length);
}

}  // namespace

const TestKeyPair& test_key_pair() { return key_material().pair; }

std::string sign_hex(std::string_view bytes) {
  return sign_hex_with(key_material().private_key.get(), bytes);
}

std::string sign_hex_with_stranger_key(std::string_view bytes) {
  return sign_hex_with(stranger_key_material().private_key.get(), bytes);
}

patch::ServiceSettings test_service_settings(const std::string& primary_host,
                                             const std::string& fallback_address) {
  patch::ServiceSettings settings;
  settings.primary_service_host = primary_host;
  settings.fallback_service_address = fallback_address;
  std::vector<std::uint8_t> key;
  // The copy below writes as many bytes as `key` holds, so the length is checked first.
  if (!decode_hex(test_key_pair().public_hex, key) || key.size() != 32) {
    throw std::runtime_error("test public key is not 64 hex digits");
  }
  std::copy(key.begin(), key.end(), settings.release_public_key.begin());
  return settings;
}

}  // namespace quor::test
