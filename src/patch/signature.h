#pragma once
// Ed25519 signatures (RFC 8032) under the release public key.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quor::patch {

// True only when the first 128 characters of `signature` are hex digits (either case) forming a
// valid Ed25519 signature of the `length` bytes at `message` under the release public key in
// force (service_settings()). Anything after the 128 digits is ignored.
bool verify_signature_hex(const void* message, std::size_t length, const std::string& signature);

// The same check under `public_key`, for a tool that checks a tree for launchers built with that
// key (the operator's quor_publish verify) rather than under the key built into this program.
bool verify_signature_hex_under(const void* message, std::size_t length,
                                const std::string& signature,
                                const std::array<std::uint8_t, 32>& public_key);

namespace testing {
// While a guard lives, every signature of the right form (128 hex digits) is taken as valid, so
// a fuzz target reaches the readers behind the signature with documents it makes up. A test can
// already trust any document by installing a key of its own (ScopedServiceSettings); this only
// spares the fuzzer the signing. Install before a run, never in production code.
class ScopedSignatureStub {
 public:
  ScopedSignatureStub();
  ~ScopedSignatureStub();
  ScopedSignatureStub(const ScopedSignatureStub&) = delete;
  ScopedSignatureStub& operator=(const ScopedSignatureStub&) = delete;
};
}  // namespace testing

}  // namespace quor::patch
