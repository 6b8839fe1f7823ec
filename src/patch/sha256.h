#pragma once
// SHA-256 digests as 64 lower-case hex characters, over the platform's SHA-256 (platform/crypto.h).
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/crypto.h"

namespace quor::patch {

// A digest over bytes that arrive in pieces. Begun on first use; finish gives the text and resets.
struct Sha256Stream {
  std::unique_ptr<platform::Sha256> digest;
};

void sha256_update(Sha256Stream& stream, const void* data, std::size_t length);
// The digest text of everything given so far, or "" when the platform failed at any step.
std::string sha256_finish_hex(Sha256Stream& stream);

std::string sha256_hex(const void* data, std::size_t length);

// True for a digest text as the service writes them: 64 lower-case hex digits.
bool is_sha256_text(std::string_view text);

// Digest of a file's content, read in 256 KiB blocks with the sequential-read hint. Returns ""
// and leaves *ok false (it is cleared on entry) when the file cannot be opened or read.
std::string sha256_file_hex(const std::string& path, bool* ok);

}  // namespace quor::patch
