#include "patch/sha256.h"

#include <openssl/evp.h>

#include <memory>

#include "common/hex.h"
#include "platform/platform.h"

namespace quor::patch {
namespace {

constexpr std::size_t kFileBlockBytes = 262144;

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

DigestContext new_sha256_context() {
  DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) context.reset();
  return context;
}

// The digest text of a finished context, or "" when OpenSSL fails.
std::string finish_hex(EVP_MD_CTX* context) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, digest, &length) != 1 || length != 32) return std::string();
  return to_hex_lower(digest, length);
}

}  // namespace

std::string sha256_hex(const void* data, std::size_t length) {
  DigestContext context = new_sha256_context();
  if (!context) return std::string();
  if (length > 0 && EVP_DigestUpdate(context.get(), data, length) != 1) return std::string();
  return finish_hex(context.get());
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(context); }

void sha256_update(Sha256Stream& stream, const void* data, std::size_t length) {
  if (stream.failed) return;
  if (stream.context == nullptr) {
    stream.context = EVP_MD_CTX_new();
    stream.failed = stream.context == nullptr ||
                    EVP_DigestInit_ex(stream.context, EVP_sha256(), nullptr) != 1;
  }
  if (!stream.failed && length > 0) {
    stream.failed = EVP_DigestUpdate(stream.context, data, length) != 1;
  }
}

std::string sha256_finish_hex(Sha256Stream& stream) {
  sha256_update(stream, nullptr, 0);
  std::string digest = stream.failed ? std::string() : finish_hex(stream.context);
  EVP_MD_CTX_free(stream.context);
  stream.context = nullptr;
  stream.failed = false;
  return digest;
}

std::string sha256_file_hex(const std::string& path, bool* ok) {
  if (ok) *ok = false;
  DigestContext context = new_sha256_context();
  if (!context) return std::string();
  bool hashed = true;
  const bool read = platform::read_file_blocks(
      path, kFileBlockBytes, [&](const unsigned char* block, std::size_t length) {
        hashed = EVP_DigestUpdate(context.get(), block, length) == 1;
        return hashed;
      });
  if (!read || !hashed) return std::string();
  std::string digest = finish_hex(context.get());
  if (!digest.empty() && ok) *ok = true;
  return digest;
}

}  // namespace quor::patch
