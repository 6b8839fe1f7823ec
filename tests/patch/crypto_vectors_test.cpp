// Known answers of the digest and signature checks, on whichever platform library the edition
// uses below platform/crypto.h (OpenSSL, or BCrypt and libgcrypt): no key of our own is needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/hex.h"
#include "patch/release/service_settings.h"
#include "patch/sha256.h"
#include "patch/signature.h"
#include "support/client_fixture.h"
#include "support/temp_dir.h"

namespace quor::patch {
namespace {

constexpr const char* kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const std::vector<Case> cases = {
      {"", kEmptyDigest},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sha256_hex(c.input.data(), c.input.size()), c.digest) << c.input.size() << " bytes";
  }
  EXPECT_EQ(sha256_hex(nullptr, 0), kEmptyDigest);
}

// Sizes around the 256 KiB read block: a block boundary handled wrongly shows up here.
TEST(Sha256, FileDigestEqualsBufferDigest) {
  test::TempDir dir;
  for (std::uint64_t size : {0ull, 1ull, 262143ull, 262144ull, 262145ull, 3ull * 262144 + 17}) {
    const std::string content = test::fixture_content(size, 7);
    const std::string path = dir / ("f" + std::to_string(size));
    test::write_file(path, content);
    bool ok = false;
    EXPECT_EQ(sha256_file_hex(path, &ok), sha256_hex(content.data(), content.size())) << size;
    EXPECT_TRUE(ok) << size;
  }
  bool ok = false;
  EXPECT_EQ(sha256_file_hex(dir / "f0", &ok), kEmptyDigest);
  EXPECT_TRUE(ok);
  EXPECT_EQ(sha256_file_hex(dir / "f1", nullptr).size(), 64u);
}

TEST(Sha256, UnreadableFileFailsAndClearsTheFlag) {
  test::TempDir dir;
  test::write_file(dir / "sub/file", "x");
  for (const std::string& path : {dir / "missing", dir / "sub"}) {
    bool ok = true;
    EXPECT_EQ(sha256_file_hex(path, &ok), "") << path;
    EXPECT_FALSE(ok) << path;
  }
}

// RFC 8032 section 7.1, tests 1 and 2: the check is standard Ed25519, not just self-consistent.
TEST(Signature, Rfc8032Vectors) {
  struct Case {
    const char* public_key;
    const char* message_hex;
    const char* signature;
  };
  const Case cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const Case& c : cases) {
    ServiceSettings settings;
    std::vector<std::uint8_t> key, message;
    ASSERT_TRUE(decode_hex(c.public_key, key));
    ASSERT_TRUE(decode_hex(c.message_hex, message));
    std::copy(key.begin(), key.end(), settings.release_public_key.begin());
    testing::ScopedServiceSettings scoped(settings);
    EXPECT_TRUE(verify_signature_hex(message.data(), message.size(), c.signature)) << c.public_key;
    // The same signature over a message one bit away, or one byte longer, is no signature.
    std::vector<std::uint8_t> tampered = message;
    if (tampered.empty()) {
      tampered.push_back(0);
    } else {
      tampered[0] ^= 0x01;
    }
    EXPECT_FALSE(verify_signature_hex(tampered.data(), tampered.size(), c.signature))
        << c.public_key;
  }
}

// Documents are far larger than a test vector: a 200,000-byte message signed by OpenSSL with the
// development key verifies, and so does nothing one byte away from it.
TEST(Signature, LargeMessageSignedByOpenSsl) {
  std::string message(200000, '\0');
  for (std::size_t i = 0; i < message.size(); ++i) {
    message[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  }
  const std::string signature =
      "2d005859c4d7a2188eede7ad2d9020bafc3d3b763dfb78f8e38d9e01aad42b0f"
      "46a6983d0176c9deb0bebcb503f672cc65a66953e715383048bd65d2495b0d00";
  ServiceSettings settings;
  std::vector<std::uint8_t> key;
  ASSERT_TRUE(decode_hex("954e372b39b7c54d18c3711626408c8de2b5976821ac4c9588be7ffd4399176b", key));
  std::copy(key.begin(), key.end(), settings.release_public_key.begin());
  testing::ScopedServiceSettings scoped(settings);
  EXPECT_TRUE(verify_signature_hex(message.data(), message.size(), signature));
  for (const std::size_t position : {std::size_t{0}, std::size_t{65535}, message.size() - 1}) {
    std::string tampered = message;
    tampered[position] = static_cast<char>(tampered[position] ^ 0x01);
    EXPECT_FALSE(verify_signature_hex(tampered.data(), tampered.size(), signature)) << position;
  }
  EXPECT_FALSE(verify_signature_hex(message.data(), message.size() - 1, signature));
  // S at or above the group order is refused, whatever the rest says.
  std::string high_s = signature;
  high_s.replace(64, 64, std::string(64, 'f'));
  EXPECT_FALSE(verify_signature_hex(message.data(), message.size(), high_s));
}

}  // namespace
}  // namespace quor::patch
