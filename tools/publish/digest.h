#pragma once
// SHA-256 as the launcher compares it: 64 lower-case hex digits.
#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quor::publish {

// Incremental digest for files that are streamed rather than held in memory.
class Sha256 {
 public:
  Sha256();
  void update(const void* data, std::size_t length);
  std::string finish_hex();

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

std::string sha256_hex(std::string_view bytes);

}  // namespace quor::publish
