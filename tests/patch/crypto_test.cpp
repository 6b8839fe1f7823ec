#include <gtest/gtest.h>
#include <zstd.h>

#include <cctype>
#include <string>
#include <vector>

#include "common/hex.h"
#include "patch/release/service_settings.h"
#include "patch/signature.h"
#include "patch/zstd_codec.h"
#include "support/client_fixture.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace quor::patch {
namespace {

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
