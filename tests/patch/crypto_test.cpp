#include <gtest/gtest.h>
#include <zstd.h>

#include <cctype>
#include <string>
#include <vector>

#include "common/hex.h"
#include "patch/service_settings.h"
#include "patch/sha256.h"
#include "patch/signature.h"
#include "patch/zstd_codec.h"
#include "support/client_fixture.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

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

class SignatureTest : public ::testing::Test {
 protected:
  testing::ScopedServiceSettings settings_{test::test_service_settings()};
  const std::string message_ = "{\"game_version\":\"2.1.9\"}\n";
  const std::string signature_ = test::sign_hex(message_);

  bool verify(const std::string& message, const std::string& signature) {
    return verify_signature_hex(message.data(), message.size(), signature);
  }
};

TEST_F(SignatureTest, AcceptsTheSignatureInEitherCaseWithAnythingAfterIt) {
  ASSERT_EQ(signature_.size(), 128u);
  std::string upper = signature_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& text :
       {signature_, signature_ + "\n", signature_ + "\r\n", signature_ + "zz not hex", upper}) {
    EXPECT_TRUE(verify(message_, text)) << text;
  }
}

TEST_F(SignatureTest, RejectsMalformedSignatureText) {
  std::vector<std::string> bad = {"", signature_.substr(0, 127), signature_.substr(0, 127) + "\n",
                                  " " + signature_, "0x" + signature_.substr(0, 126)};
  for (std::size_t position : {0u, 63u, 127u}) {
    std::string with_g = signature_;
    with_g[position] = 'g';
    bad.push_back(with_g);
  }
  for (const std::string& text : bad) EXPECT_FALSE(verify(message_, text)) << text;
}

TEST_F(SignatureTest, RejectsAnyChangeToTheSignedBytes) {
  for (std::size_t position = 0; position < message_.size(); ++position) {
    std::string changed = message_;
    changed[position] ^= 0x01;
    EXPECT_FALSE(verify(changed, signature_)) << "flipped byte " << position;
  }
  EXPECT_FALSE(verify(message_.substr(0, message_.size() - 1), signature_)) << "shortened";
  EXPECT_FALSE(verify(message_ + " ", signature_)) << "lengthened";
  std::string changed_signature = signature_;
  changed_signature[10] = changed_signature[10] == '0' ? '1' : '0';
  EXPECT_FALSE(verify(message_, changed_signature));
}

TEST_F(SignatureTest, RejectsASignatureUnderAnotherKey) {
  ServiceSettings other = test::test_service_settings();
  other.release_public_key[0] ^= 0x80;
  testing::ScopedServiceSettings other_key(other);
  EXPECT_FALSE(verify(message_, signature_));
}

TEST_F(SignatureTest, EmptyMessageCanBeSigned) {
  EXPECT_TRUE(verify("", test::sign_hex("")));
  EXPECT_FALSE(verify("", signature_));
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
  }
}

TEST(ServiceSettingsSeam, NestedScopesRestoreWhatWasThere) {
  const ServiceSettings before = service_settings();
  {
    testing::ScopedServiceSettings outer(test::test_service_settings("outer.test", "10.0.0.1"));
    {
      testing::ScopedServiceSettings inner(test::test_service_settings("inner.test", "10.0.0.2:81"));
      EXPECT_EQ(service_settings().primary_service_host, "inner.test");
      EXPECT_EQ(fallback_base_address(service_settings()), "http://10.0.0.2:81/patch");
    }
    EXPECT_EQ(service_settings().primary_service_host, "outer.test");
    EXPECT_EQ(fallback_base_address(service_settings()), "http://10.0.0.1/patch");
  }
  EXPECT_EQ(service_settings().primary_service_host, before.primary_service_host);
  EXPECT_EQ(service_settings().fallback_service_address, before.fallback_service_address);
  EXPECT_EQ(service_settings().release_public_key, before.release_public_key);
}

std::string compress(const std::string& raw, bool with_size) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, with_size ? 1 : 0);
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  const std::size_t length = ZSTD_compress2(context, out.data(), out.size(), raw.data(), raw.size());
  ZSTD_freeCCtx(context);
  EXPECT_FALSE(ZSTD_isError(length));
  out.resize(length);
  return out;
}

TEST(ZstdDecompressExact, OnlyTheExactSizeIsAccepted) {
  const std::string raw = test::fixture_content(100000, 3);
  for (bool with_size : {true, false}) {
    const std::string frame = compress(raw, with_size);
    std::string out = "untouched";
    EXPECT_FALSE(zstd_decompress_exact(frame, raw.size() - 1, out)) << with_size;
    EXPECT_FALSE(zstd_decompress_exact(frame, raw.size() + 1, out)) << with_size;
    EXPECT_EQ(out, "untouched");
    ASSERT_TRUE(zstd_decompress_exact(frame, raw.size(), out)) << with_size;
    EXPECT_EQ(out, raw);
  }
}

TEST(ZstdDecompressExact, RejectsDamagedInput) {
  const std::string raw = test::fixture_content(5000, 4);
  const std::string frame = compress(raw, true);
  std::string truncated = frame.substr(0, frame.size() - 10);
  std::string garbage = frame;
  garbage[0] ^= 0xff;
  std::string out = "untouched";
  for (const std::string& input : {std::string(), truncated, garbage, std::string("not zstd")}) {
    EXPECT_FALSE(zstd_decompress_exact(input, raw.size(), out)) << input.size();
  }
  EXPECT_EQ(out, "untouched");
}

TEST(ZstdDecompressExact, EmptyContentAndConcatenatedFrames) {
  std::string out = "x";
  ASSERT_TRUE(zstd_decompress_exact(compress("", true), 0, out));
  EXPECT_EQ(out, "");
  const std::string a = test::fixture_content(700, 1), b = test::fixture_content(900, 2);
  const std::string both = compress(a, true) + compress(b, true);
  ASSERT_TRUE(zstd_decompress_exact(both, a.size() + b.size(), out));
  EXPECT_EQ(out, a + b);
}

}  // namespace
}  // namespace quor::patch
