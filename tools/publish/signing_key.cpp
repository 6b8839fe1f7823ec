/*
 * Signs byte strings with an Ed25519 private key held by OpenSSL, and checks signatures against
 * that key or against a public key given as hex. A SigningKey comes out of load, which turns away
 * other key types, so the later methods can count on 32-byte public keys and 64-byte signatures.
 * Failing to load, sign or export a key throws PublishError, while a check that cannot be carried
 * out answers false.
 */
#include "signing_key.h"

#include <openssl/pem.h>

#include <cstdio>
#include <vector>

#include "common/hex.h"
#include "publish.h"

namespace quor::publish {
namespace {

// Raw size. As hex it doubles to 128 digits, the prefix that both checks below cut from a
// signature text.
constexpr std::size_t kSignatureBytes = 64;

}  // namespace

SigningKey SigningKey::load(const std::string& pem_file) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(pem_file.c_str(), "rb"), &BIO_free);
  if (!bio) throw PublishError("cannot read private key file: " + pem_file);
  // With no callback given, OpenSSL's default one asks on the terminal for the passphrase of an
  // encrypted PEM. The deleter also runs for a null key, which EVP_PKEY_free ignores.
  std::shared_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                &EVP_PKEY_free);
  if (!key) throw PublishError("not a PEM private key: " + pem_file);
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    throw PublishError("not an Ed25519 private key: " + pem_file);
  }
  return SigningKey(std::move(key));
}

std::string SigningKey::sign_hex(std::string_view bytes) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  unsigned char signature[kSignatureBytes];
  // Goes in as the room in the buffer and comes back as the bytes written.
  std::size_t length = sizeof signature;
  // An empty view may hold a null pointer, so OpenSSL gets this byte's address with length 0
  // instead.
  static const unsigned char kEmpty = 0;
  const auto* data =
      bytes.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(bytes.data());
  // Ed25519 signs the message itself (PureEdDSA), hence no digest and one DigestSign call.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(context.get(), signature, &length, data, bytes.size()) != 1 ||
      length != kSignatureBytes) {
    throw PublishError("OpenSSL failed to sign with the release key");
  }
  return to_hex_lower(signature, length);
}

std::string SigningKey::public_hex() const { return public_key_hex(key_.get()); }

bool SigningKey::signed_by_this(std::string_view bytes, const std::string& signature_hex) const {
  std::vector<std::uint8_t> signature;
  // The size test comes first so that the cut is always a full 128 digits: 129 characters, as with
  // a final line break, lose the last one, while 127 or an empty text give false.
  if (signature_hex.size() < 2 * kSignatureBytes ||
      !decode_hex(std::string_view(signature_hex).substr(0, 2 * kSignatureBytes), signature)) {
    return false;
  }
  // The check runs on a key rebuilt from the raw public bytes, so the private half takes no part
  // in it.
  unsigned char raw[32];
  std::size_t length = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key_.get(), raw, &length) != 1) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> public_key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, length), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  static const unsigned char kEmpty = 0;
  const auto* data =
      bytes.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(bytes.data());
  // Only a return of 1 counts as a match, since OpenSSL may report errors as negative values,
  // which would pass as true.
  return public_key && context &&
         EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) == 1 &&
         EVP_DigestVerify(context.get(), signature.data(), signature.size(), data, bytes.size()) ==
             1;
}

std::string public_key_hex(EVP_PKEY* key) {
  unsigned char raw[32];
  std::size_t length = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != sizeof raw) {
    throw PublishError("OpenSSL could not read the Ed25519 public key");
  }
  return to_hex_lower(raw, length);
}

bool signed_by_public_key(std::string_view bytes, const std::string& signature_hex,
                          const std::string& public_hex) {
  std::vector<std::uint8_t> raw, signature;
  // Checking the key's form first means that only 64 digits, 32 bytes, reach OpenSSL as a key.
  if (!is_public_key_hex(public_hex) || !decode_hex(public_hex, raw) ||
      signature_hex.size() < 2 * kSignatureBytes ||
      !decode_hex(std::string_view(signature_hex).substr(0, 2 * kSignatureBytes), signature)) {
    return false;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> public_key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  static const unsigned char kEmpty = 0;
  const auto* data =
      bytes.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(bytes.data());
  return public_key && context &&
         EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) == 1 &&
         EVP_DigestVerify(context.get(), signature.data(), signature.size(), data, bytes.size()) ==
             1;
}

// Upper case passes too, so a caller comparing keys as text must lower them first, because
// public_hex() gives lower case.
bool is_public_key_hex(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

}  // namespace quor::publish
