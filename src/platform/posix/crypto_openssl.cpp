// SHA-256 and Ed25519 of the Linux edition: OpenSSL's libcrypto.
#include <openssl/evp.h>

#include "platform/crypto.h"

namespace quor::platform {

// Hashes data piece by piece and checks Ed25519 signatures through OpenSSL's EVP calls. The
// constructor prepares a context, update feeds it and finish writes the digest. A failure in one
// step is kept in the state, so later steps skip OpenSSL and return false. The signature check
// shares none of this and makes its own context.
struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  bool failed = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  state_->failed = state_->context == nullptr ||
                   EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->context); }

bool Sha256::update(const void* data, std::size_t length) {
  if (!state_->failed && length > 0) {
    state_->failed = EVP_DigestUpdate(state_->context, data, length) != 1;
  }
  return !state_->failed;
}

bool Sha256::finish(Sha256Digest& digest) {
  unsigned int length = 0;
  // The flag is tested first, so a context that could not be created never reaches OpenSSL.
  if (state_->failed || EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 ||
      length != digest.size()) {
    state_->failed = true;
  }
  return !state_->failed;
}

bool ed25519_verify(const std::array<std::uint8_t, 64>& signature,
                    const std::array<std::uint8_t, 32>& public_key, const void* message,
                    std::size_t length) {
  EVP_PKEY* key =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool valid = false;
  // Ed25519 hashes internally (RFC 8032 PureEdDSA), so no digest is named here.
  if (key != nullptr && context != nullptr &&
      EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1) {
    // OpenSSL wants a non-null pointer even for an empty message.
    static const unsigned char kEmpty = 0;
    const auto* bytes = length > 0 ? static_cast<const unsigned char*>(message) : &kEmpty;
    // A mismatch gives 0 and other errors may be negative, so only exactly 1 counts as valid.
    valid = EVP_DigestVerify(context, signature.data(), signature.size(), bytes, length) == 1;
  }
  // Both free functions accept null, so a failed allocation above needs no separate exit.
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return valid;
}

}  // namespace quor::platform
