#include "patch/signature.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <string_view>
#include <vector>

#include "common/hex.h"
#include "patch/release/service_settings.h"
#include "platform/crypto.h"

namespace quor::patch {
namespace {

constexpr std::size_t kSignatureHexDigits = 128;

// Guards alive; only tests and fuzz targets ever make one.
std::atomic<int> g_stubs{0};

// The 64 signature bytes of the first 128 characters of `signature`; false unless they are hex.
bool decode_signature(const std::string& signature, std::array<std::uint8_t, 64>& bytes) {
  if (signature.size() < kSignatureHexDigits) return false;
  std::vector<std::uint8_t> decoded;
  if (!decode_hex(std::string_view(signature).substr(0, kSignatureHexDigits), decoded)) {
    return false;
  }
  std::copy(decoded.begin(), decoded.end(), bytes.begin());
  return true;
}

}  // namespace

bool verify_signature_hex(const void* message, std::size_t length, const std::string& signature) {
  std::array<std::uint8_t, 64> signature_bytes{};
  if (!decode_signature(signature, signature_bytes)) return false;
  // A stub replaces the arithmetic only: a signature of the wrong form is still refused above.
  if (g_stubs.load() > 0) return true;
  return platform::ed25519_verify(signature_bytes, service_settings().release_public_key, message,
                                  length);
}

bool verify_signature_hex_under(const void* message, std::size_t length,
                                const std::string& signature,
                                const std::array<std::uint8_t, 32>& public_key) {
  std::array<std::uint8_t, 64> signature_bytes{};
  return decode_signature(signature, signature_bytes) &&
         platform::ed25519_verify(signature_bytes, public_key, message, length);
}

testing::ScopedSignatureStub::ScopedSignatureStub() { ++g_stubs; }
testing::ScopedSignatureStub::~ScopedSignatureStub() { --g_stubs; }

}  // namespace quor::patch
