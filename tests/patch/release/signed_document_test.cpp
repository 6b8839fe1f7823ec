#include "patch/release/signed_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "patch/release/service_settings.h"
#include "patch/transfer/transfer.h"
#include "support/fault_http_server.h"
#include "support/holding_proxy.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace quor::patch {
namespace {

TEST(SignedDocument, AbsoluteUrls) {
  const std::pair<const char*, bool> cases[] = {
      {"http://host/a.json", true}, {"https://host/a.json", true}, {"HTTP://host/a.json", false},
      {"http:/host", false},        {"ftp://host/a.json", false},  {"release.json", false},
      {"/http://x", false},         {"", false},                   {"http://", true},
  };
  for (const auto& [text, absolute] : cases) EXPECT_EQ(is_absolute_url(text), absolute) << text;
}

class SignedDocumentTest : public ::testing::Test {
 protected:
  SignedDocumentTest()
      : settings_(test::test_service_settings()),
        server_(root_.path()),
        session_(open_transfer_session()) {}
  ~SignedDocumentTest() override { close_transfer_session(session_); }

  void put(const std::string& rel, const std::string& bytes) { test::write_file(root_ / rel, bytes); }

  struct Outcome {
    bool ok = false;
    Json document = "untouched";
    std::string error = "untouched";
  };
  Outcome fetch(const std::string& address, const std::string& signature = "",
                std::vector<std::string> mirror_list = {}) {
    if (mirror_list.empty()) mirror_list = {server_.base_url()};
    Outcome out;
    out.ok = fetch_signed_json(session_, mirror_list, address, signature, out.document, out.error);
    return out;
  }
  Outcome fetch_across_a_publication(const std::string& address,
                                     const std::function<void()>& between,
                                     std::map<std::string, int>& asked);
  bool asked_together = false;  // by fetch_across_a_publication: both second looks held at once

  test::TempDir root_;
  testing::ScopedServiceSettings settings_;
  test::NginxServer server_;
  TransferSession* session_ = nullptr;
};

const char* const kSecurity = "SECURITY ERROR: Invalid Ed25519 signature on ";

// Arrays nested `levels` deep, the innermost holding one string with brackets in it.
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + "\"[{\"" + std::string(levels, ']');
}

TEST_F(SignedDocumentTest, DetachedSignatures) {
  const std::string body = R"({"game_version":"2.1.9","mirrors":["a"]})";
  const std::string good = test::sign_hex(body);
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> sig_file;  // nullopt: no ".sig" object at all
    std::string error_prefix;             // empty: accepted
    const char* refusal = "parse error";  // what the library says of a malformed body
  };
  const Case cases[] = {
      {"valid", body, good, ""},
      {"trailing line break after the digits", body, good + "\n", ""},
      {"anything after the 128 digits", body, good + " signed by ops\r\n", ""},
      {"upper-case digits", body, upper, ""},
      {"a JSON array is a document too", "[1,2,3]", test::sign_hex("[1,2,3]"), ""},
      {"a JSON string is a document too", "\"x\"", test::sign_hex("\"x\""), ""},
      {"empty signature object", body, "", kSecurity},
      {"127 digits", body, good.substr(0, 127), kSecurity},
      {"127 digits and a line break", body, good.substr(0, 127) + "\n", kSecurity},
      {"128 characters that are not hex", body, std::string(128, 'g'), kSecurity},
      {"leading blank", body, " " + good, kSecurity},
      {"no signature object", body, std::nullopt, "Missing Ed25519 signature for "},
      {"reformatted body", R"({"game_version": "2.1.9", "mirrors": ["a"]})", good, kSecurity},
      {"line end added", body + "\r\n", test::sign_hex(body + "\n"), kSecurity},
      {"re-encoded body", R"({"game_version":"2.1.\u0039","mirrors":["a"]})", good, kSecurity},
      {"malformed JSON with a valid signature", "{\"a\":", test::sign_hex("{\"a\":"),
       "Malformed JSON in "},
      {"trailing garbage with a valid signature", "{} x", test::sign_hex("{} x"),
       "Malformed JSON in "},
      {"invalid UTF-8 with a valid signature", "[\"\xff\"]", test::sign_hex("[\"\xff\"]"),
       "Malformed JSON in "},
      {"empty body with a valid signature", "", test::sign_hex(""), "Malformed JSON in "},
      {"a number beyond a double with a valid signature", "[1e400]", test::sign_hex("[1e400]"),
       "Malformed JSON in ", "number overflow"},
      {"nested 64 levels deep", nested(64), test::sign_hex(nested(64)), ""},
      // Writing a document out is recursive: a million levels would end the program there.
      {"nested 65 levels deep", nested(65), test::sign_hex(nested(65)), "Malformed JSON in ",
       "nested deeper than 64 levels"},
      {"nested a million levels deep", nested(1000000), test::sign_hex(nested(1000000)),
       "Malformed JSON in ", "nested deeper than 64 levels"},
      // The signature is checked before any byte is interpreted.
      {"malformed JSON with a bad signature", "{\"a\":", good, kSecurity},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = "doc" + std::to_string(n++) + ".json";
    put(address, c.body);
    if (c.sig_file) put(address + ".sig", *c.sig_file);
    const Outcome r = fetch(address);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.document, Json::parse(c.body));
      EXPECT_EQ(r.error, "untouched");
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.document, "untouched");
      EXPECT_EQ(r.error.rfind(c.error_prefix + address, 0), 0u) << r.error;
      if (c.error_prefix != "Malformed JSON in ") {
        EXPECT_EQ(r.error, c.error_prefix + address);
      } else {
        EXPECT_NE(r.error.find(c.refusal), std::string::npos) << r.error;
      }
    }
  }
}

// A publication replaces a document and its detached signature one after the other; a reader
// between the two holds a pair of two releases. A proxy lets the first look at the pair through
// and holds the second one until `between` has changed the tree as the rest of a publication
// would. `asked` receives how often each path was requested, `asked_together` whether the
// second look asked for both before either was answered.
SignedDocumentTest::Outcome SignedDocumentTest::fetch_across_a_publication(
    const std::string& address, const std::function<void()>& between,
    std::map<std::string, int>& asked) {
  std::map<std::string, int> looks;  // the proxy asks under its own lock
  test::HoldingProxy proxy(server_.port(),
                           [&looks](const std::string& path) { return ++looks[path] > 1; });
  Outcome out;
  std::atomic<bool> done{false};
  std::thread fetching([&] {
    out = fetch(address, "", {proxy.base_url()});
    done = true;
  });
  const auto second_looks = [&] {
    const std::vector<std::string> paths = proxy.requests();
    int held = 0;
    for (const std::string& path : {"/" + address, "/" + address + ".sig"}) {
      if (std::count(paths.begin(), paths.end(), path) > 1) ++held;
    }
    return held;
  };
  while (!done && second_looks() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Neither is answered while the proxy holds them: the second look asks for both at once too.
  for (int i = 0; i < 3000 && !done && second_looks() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  asked_together = second_looks() == 2;
  if (!done) between();
  proxy.open_gate();
  fetching.join();
  for (const std::string& path : proxy.requests()) ++asked[path];
  return out;
}

// Only a pair that verifies is ever taken, and the pair is asked for twice at most: once, and once
// more after a pause when the first look did not verify. The refusal of the first look stands
// whatever the second one finds.
TEST_F(SignedDocumentTest, ADetachedPairThatDoesNotVerifyIsAskedForOnceMore) {
  const std::string older = R"({"game_version":"1.0.0"})";
  const std::string newer = R"({"game_version":"2.0.0"})";
  struct Case {
    const char* name;
    std::string sig_at_first;                 // beside the newer document
    std::function<void(const std::string&)> between;  // given the document's path on disk
    bool accepted;
    // Requests of each path over both looks; the transfer asks three times for what is missing.
    int document_asks = 2;
    int signature_asks = 2;
  };
  const auto sign_newer = [&](const std::string& doc) {
    test::write_file(doc + ".sig", test::sign_hex(newer) + "\n");
  };
  const auto unchanged = [](const std::string&) {};
  const Case cases[] = {
      {"the older release's signature, the newer one's by the second look",
       test::sign_hex(older) + "\n", sign_newer, true},
      {"the older release's signature at both looks", test::sign_hex(older) + "\n", unchanged,
       false},
      {"signed by a key nobody trusts", test::sign_hex_with_stranger_key(newer) + "\n", unchanged,
       false},
      {"a signature that is no signature at both looks", std::string(128, '0'), unchanged, false},
      {"the signature gone by the second look", test::sign_hex(older) + "\n",
       [](const std::string& doc) { std::filesystem::remove(doc + ".sig"); }, false, 2, 4},
      {"the document gone by the second look", test::sign_hex(older) + "\n",
       [](const std::string& doc) { std::filesystem::remove(doc); }, false, 4, 2},
      {"a stranger's signature, and by the second look the document it signs",
       test::sign_hex_with_stranger_key(older) + "\n",
       [&](const std::string& doc) { test::write_file(doc, older); }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = "pair" + std::to_string(n++) + ".json";
    put(address, newer);
    put(address + ".sig", c.sig_at_first);
    std::map<std::string, int> asked;
    const Outcome r =
        fetch_across_a_publication(address, [&] { c.between(root_ / address); }, asked);
    EXPECT_TRUE(asked_together);
    if (c.accepted) {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.document, Json::parse(newer));
      EXPECT_EQ(r.error, "untouched");
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.document, "untouched");
      EXPECT_EQ(r.error, kSecurity + address);
    }
    EXPECT_EQ(asked["/" + address], c.document_asks);
    EXPECT_EQ(asked["/" + address + ".sig"], c.signature_asks);
  }
}

TEST_F(SignedDocumentTest, SignatureFromTheCallerReplacesTheDetachedOne) {
  const std::string body = R"({"entries":[]})";
  put("changelog.json", body);
  put("changelog.json.sig", test::sign_hex(body));

  const Outcome good = fetch("changelog.json", test::sign_hex(body));
  ASSERT_TRUE(good.ok) << good.error;
  EXPECT_EQ(server_.request_count("/changelog.json.sig"), 0);

  // A wrong member is not rescued by a valid detached signature.
  const Outcome bad = fetch("changelog.json", test::sign_hex(body + " "));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, std::string(kSecurity) + "changelog.json");
  EXPECT_EQ(server_.request_count("/changelog.json.sig"), 0);
  // A member of a release that verified: asking for the document again would change nothing.
  EXPECT_EQ(server_.request_count("/changelog.json"), 2);
}

TEST_F(SignedDocumentTest, MissingDocumentReportsTheTransferError) {
  const Outcome r = fetch("missing.json");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Failed fetching missing.json: HTTP 404");
  EXPECT_EQ(r.document, "untouched");
  // Without the document there is nothing to check a signature against.
  EXPECT_EQ(server_.request_count("/missing.json.sig"), 0);
}

TEST_F(SignedDocumentTest, AbsoluteAddressTakesItsSignatureFromTheSameHost) {
  const std::string body = R"({"latest":"2.1.9"})";
  put("abs/changelog.json", body);
  put("abs/changelog.json.sig", test::sign_hex(body));
  // The mirror holds a conflicting signature: it must not even be asked.
  put("mirror/abs/changelog.json.sig", std::string(128, '0'));
  const std::string address = server_.base_url() + "/abs/changelog.json";

  const Outcome r = fetch(address, "", {server_.base_url() + "/mirror"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.document, Json::parse(body));
  EXPECT_EQ(server_.request_count("/abs/changelog.json.sig"), 1);
  EXPECT_EQ(server_.request_count("/mirror"), 0);

  const Outcome missing = fetch(server_.base_url() + "/abs/gone.json", "",
                                {server_.base_url() + "/mirror"});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "Failed fetching " + server_.base_url() + "/abs/gone.json: HTTP 404");
}

TEST_F(SignedDocumentTest, LeadingSlashIsFetchedLikeWithout) {
  const std::string body = R"({"a":1})";
  put("sub/doc.json", body);
  put("sub/doc.json.sig", test::sign_hex(body));
  const Outcome plain = fetch("sub/doc.json");
  const Outcome slashed = fetch("/sub/doc.json");
  ASSERT_TRUE(plain.ok) << plain.error;
  ASSERT_TRUE(slashed.ok) << slashed.error;
  EXPECT_EQ(slashed.document, plain.document);
  EXPECT_EQ(server_.request_count("/sub/doc.json.sig"), 2);

  // The message names the address as given.
  const Outcome missing = fetch("/sub/gone.json");
  EXPECT_EQ(missing.error, "Failed fetching /sub/gone.json: HTTP 404");
}

TEST_F(SignedDocumentTest, DocumentAndSignatureFollowTheMirrorList) {
  const std::string body = R"({"b":2})";
  put("second/doc.json", body);
  put("second/doc.json.sig", test::sign_hex(body));
  const Outcome r =
      fetch("doc.json", "", {server_.base_url() + "/first/", "", server_.base_url() + "/second/"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.document, Json::parse(body));
  EXPECT_EQ(server_.request_count("/first/doc.json"), 2);  // one quick try each
}

TEST_F(SignedDocumentTest, SignatureObjectOnlyOnTheFirstMirrorIsStillFound) {
  const std::string body = R"({"c":3})";
  put("first/doc.json.sig", test::sign_hex(body));
  put("second/doc.json", body);
  const Outcome r = fetch("doc.json", "", {server_.base_url() + "/first", server_.base_url() + "/second"});
  ASSERT_TRUE(r.ok) << r.error;
}

TEST_F(SignedDocumentTest, OversizedSignatureObjectIsRefused) {
  const std::string body = R"({"d":4})";
  const std::string signature = test::sign_hex(body);
  put("fits.json", body);
  put("fits.json.sig", signature + std::string(kMaxSignatureBytes - signature.size(), '\n'));
  put("over.json", body);
  put("over.json.sig", signature + std::string(kMaxSignatureBytes - signature.size() + 1, '\n'));

  const Outcome fits = fetch("fits.json");
  EXPECT_TRUE(fits.ok) << fits.error;
  const Outcome over = fetch("over.json");
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.error, "Missing Ed25519 signature for over.json");
}

TEST(SignedDocumentHostile, EndlessSignatureObjectIsCutOff) {
  testing::ScopedServiceSettings settings(test::test_service_settings());
  const std::string body = R"({"e":5})";
  test::FaultHttpServer server;
  server.set_route("/doc.json", test::ok_body(body));
  test::FaultResponse endless = test::ok_body(test::sign_hex(body));
  endless.send_content_length = false;
  endless.endless = true;
  server.set_route("/doc.json.sig", endless);

  TransferSession* session = open_transfer_session();
  Json document;
  std::string error;
  EXPECT_FALSE(fetch_signed_json(session, {server.base_url()}, "doc.json", "", document, error));
  close_transfer_session(session);
  EXPECT_EQ(error, "Missing Ed25519 signature for doc.json");
  EXPECT_TRUE(document.is_null());
}

}  // namespace
}  // namespace quor::patch
