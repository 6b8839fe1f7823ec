#include "patch/signature.h"

#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <string_view>
#include <vector>

#include "common/hex.h"
#include "patch/service_settings.h"

namespace quor::patch {
namespace {

constexpr std::size_t kSignatureHexDigits = 128;

using PublicKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using VerifyContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Guards alive; only tests and fuzz targets ever make one.
std::atomic<int> g_stubs{0};

}  // namespace

bool verify_signature_hex(const void* message, std::size_t length, const std::string& signature) {
  if (signature.size() < kSignatureHexDigits) return false;
  std::vector<std::uint8_t> signature_bytes;
  if (!decode_hex(std::string_view(signature).substr(0, kSignatureHexDigits), signature_bytes)) {
    return false;
  }
  // A stub replaces the arithmetic only: a signature of the wrong form is still refused above.
  if (g_stubs.load() > 0) return true;
  const auto& key_bytes = service_settings().release_public_key;
  PublicKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_bytes.data(),
                                            key_bytes.size()),
                &EVP_PKEY_free);
  VerifyContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!key || !context) return false;
  // Ed25519 hashes internally (RFC 8032 PureEdDSA), so no digest is named here.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL wants a non-null pointer even for an empty message.
  static const unsigned char kEmpty = 0;
  const auto* bytes = length > 0 ? static_cast<const unsigned char*>(message) : &kEmpty;
  return EVP_DigestVerify(context.get(), signature_bytes.data(), signature_bytes.size(), bytes,
                          length) == 1;
}

testing::ScopedSignatureStub::ScopedSignatureStub() { ++g_stubs; }
testing::ScopedSignatureStub::~ScopedSignatureStub() { --g_stubs; }

}  // namespace quor::patch
