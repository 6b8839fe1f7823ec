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

}  // namespace

bool verify_signature_hex(const void* message, std::size_t length, const std::string& signature) {
  if (signature.size() < kSignatureHexDigits) return false;
  std::vector<std::uint8_t> signature_bytes;
  if (!decode_hex(std::string_view(signature).substr(0, kSignatureHexDigits), signature_bytes)) {
    return false;
  }
  // A stub replaces the arithmetic only: a signature of the wrong form is still refused above.
  if (g_stubs.load() > 0) return true;
  std::array<std::uint8_t, 64> signature_array{};
  std::copy(signature_bytes.begin(), signature_bytes.end(), signature_array.begin());
  return platform::ed25519_verify(signature_array, service_settings().release_public_key, message,
                                  length);
}

testing::ScopedSignatureStub::ScopedSignatureStub() { ++g_stubs; }
testing::ScopedSignatureStub::~ScopedSignatureStub() { --g_stubs; }

}  // namespace quor::patch
