#include "patch/sha256.h"

#include "common/hex.h"
#include "platform/platform.h"

namespace quor::patch {
namespace {

constexpr std::size_t kFileBlockBytes = 262144;

// The digest text of a finished digest, or "" when the platform failed at any step.
std::string finish_hex(platform::Sha256& digest) {
  platform::Sha256Digest bytes{};
  if (!digest.finish(bytes)) return std::string();
  return to_hex_lower(bytes.data(), bytes.size());
}

}  // namespace

std::string sha256_hex(const void* data, std::size_t length) {
  platform::Sha256 digest;
  if (!digest.update(data, length)) return std::string();
  return finish_hex(digest);
}

bool is_sha256_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void sha256_update(Sha256Stream& stream, const void* data, std::size_t length) {
  if (!stream.digest) stream.digest = std::make_unique<platform::Sha256>();
  stream.digest->update(data, length);
}

std::string sha256_finish_hex(Sha256Stream& stream) {
  sha256_update(stream, nullptr, 0);
  std::string digest = finish_hex(*stream.digest);
  stream.digest.reset();
  return digest;
}

std::string sha256_file_hex(const std::string& path, bool* ok) {
  if (ok) *ok = false;
  platform::Sha256 digest;
  const bool read = platform::read_file_blocks(
      path, kFileBlockBytes, [&](const unsigned char* block, std::size_t length) {
        return digest.update(block, length);
      });
  if (!read) return std::string();
  std::string text = finish_hex(digest);
  if (!text.empty() && ok) *ok = true;
  return text;
}

}  // namespace quor::patch
