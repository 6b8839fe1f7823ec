#pragma once
// SHA-256 digests as 64 lower-case hex characters (OpenSSL libcrypto).
#include <cstddef>
#include <string>

namespace quor::patch {

std::string sha256_hex(const void* data, std::size_t length);

// Digest of a file's content, read in 256 KiB blocks with the sequential-read hint. Returns ""
// and leaves *ok false (it is cleared on entry) when the file cannot be opened or read.
std::string sha256_file_hex(const std::string& path, bool* ok);

}  // namespace quor::patch
