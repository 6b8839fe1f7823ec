/*
 * Wraps an OpenSSL EVP context as an incremental SHA-256: the constructor starts it, update()
 * feeds it, finish_hex() closes it, and sha256_hex() runs the same steps over one buffer.
 */
#include "digest.h"

#include "common/hex.h"
#include "publish.h"

namespace quor::publish {

Sha256::Sha256() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
    throw PublishError("OpenSSL could not start a SHA-256 digest");
  }
}

void Sha256::update(const void* data, std::size_t length) {
  if (length > 0 && EVP_DigestUpdate(context_.get(), data, length) != 1) {
    throw PublishError("OpenSSL failed while computing a SHA-256 digest");
  }
}

// Finalizing ends the context, so call this once, after the last update(). SHA-256 yields 32
// bytes, hence 64 digits.
std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) {
    throw PublishError("OpenSSL failed while finishing a SHA-256 digest");
  }
  return to_hex_lower(digest, length);
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes.data(), bytes.size());
  return digest.finish_hex();
}

}  // namespace quor::publish
