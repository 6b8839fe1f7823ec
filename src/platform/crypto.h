#pragma once
// The seam to the platform's cryptography: SHA-256 and Ed25519 verification. The engine's rules
// about digests and signatures (hex texts, what is signed, the release key) live above it in
// src/patch/; below it each edition uses its system's library: OpenSSL on Linux, BCrypt and
// libgcrypt on Windows (Windows' own cryptography has no Ed25519).
//
// Every function and object here may be used from any thread; one Sha256 object by one thread at
// a time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quor::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// A SHA-256 digest over bytes that arrive in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  // False once any step has failed (the platform could not even start a digest, say); a failed
  // digest stays failed.
  bool update(const void* data, std::size_t length);
  // The digest of everything given; false when any step failed. Call once.
  bool finish(Sha256Digest& digest);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// True only when `signature` (64 bytes) is a valid Ed25519 signature (RFC 8032, PureEdDSA) of the
// `length` bytes at `message` under `public_key` (32 bytes).
bool ed25519_verify(const std::array<std::uint8_t, 64>& signature,
                    const std::array<std::uint8_t, 32>& public_key, const void* message,
                    std::size_t length);

}  // namespace quor::platform
