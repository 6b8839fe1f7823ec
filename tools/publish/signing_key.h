#pragma once
// The operator's Ed25519 release key: loaded from its PEM file, signs documents.
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quor::publish {

class SigningKey {
 public:
  // Throws PublishError naming the file when it is unreadable or not an Ed25519 private key.
  static SigningKey load(const std::string& pem_file);

  // 128 lower-case hex digits, no line break.
  std::string sign_hex(std::string_view bytes) const;
  // 64 lower-case hex digits.
  std::string public_hex() const;
  // Whether `signature_hex` (128 hex digits, anything after them ignored) is this key's signature
  // of `bytes`.
  bool signed_by_this(std::string_view bytes, const std::string& signature_hex) const;

 private:
  explicit SigningKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// Public key of an Ed25519 key as 64 lower-case hex digits.
std::string public_key_hex(EVP_PKEY* key);

// Whether `signature_hex` (128 hex digits, anything after them ignored) is a signature of `bytes`
// by the Ed25519 key whose public half is `public_hex` (64 hex digits); false for a malformed
// key or signature.
bool signed_by_public_key(std::string_view bytes, const std::string& signature_hex,
                          const std::string& public_hex);

// Whether `text` is a public key as keygen prints it: 64 hex digits.
bool is_public_key_hex(const std::string& text);

}  // namespace quor::publish
