#pragma once
#include <string>
#include <string_view>

#include "patch/release/service_settings.h"

namespace quor::test {

// One Ed25519 key pair per test process, generated at first use into a private temp file.
struct TestKeyPair {
  std::string private_key_file;  // PEM, usable as quor_publish --key
  std::string public_hex;        // 64 hex digits
};
const TestKeyPair& test_key_pair();

// Signature of `bytes` under the test key, as 128 lower-case hex digits.
std::string sign_hex(std::string_view bytes);
// Signature of `bytes` under a second key of the test process, which no test build trusts.
std::string sign_hex_with_stranger_key(std::string_view bytes);

// Settings for tests: the test public key, `primary_host` as the primary service host and
// `fallback_address` as the fallback (defaults name nothing that a loopback URL contains).
patch::ServiceSettings test_service_settings(const std::string& primary_host = "primary.invalid",
                                             const std::string& fallback_address = "127.0.0.1:9");

}  // namespace quor::test
