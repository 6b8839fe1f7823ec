// The release's offer of a list as a delta, as the launcher reads it: only a well-formed element
// from the text held counts, and nothing in the member can end a run.
#include "patch/verify/document_delta.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json.h"
#include "patch/verify/file_list.h"

namespace quor::patch {
namespace {

const std::string kHeld(64, 'a');
const std::string kOther(64, 'b');
const std::string kDigest(64, 'c');
constexpr std::uint64_t kRawSize = 100000;

Json delta(const std::string& from, Json size = 500) {
  return Json{{"from", from},
              {"url", "docs/deltas/" + kDigest + ".zst"},
              {"size", size},
              {"sha256", kDigest}};
}

Json with(Json element, const char* key, Json value) {
  element[key] = std::move(value);
  return element;
}

Json without(Json element, const char* key) {
  element.erase(key);
  return element;
}

TEST(OfferedDelta, OnlyAWellFormedDeltaFromTheHeldTextCounts) {
  const std::uint64_t largest = compressed_document_limit(kRawSize);
  const struct {
    const char* name;
    Json member;
    bool offered;
  } cases[] = {
      {"one from the held text", Json::array({delta(kHeld)}), true},
      {"after one from another text", Json::array({delta(kOther), delta(kHeld)}), true},
      {"after elements of other types", Json::array({5, "x", nullptr, Json::array(), delta(kHeld)}),
       true},
      {"from another text only", Json::array({delta(kOther)}), false},
      {"the largest size there is", Json::array({delta(kHeld, largest)}), true},
      {"one byte larger", Json::array({delta(kHeld, largest + 1)}), false},
      {"size 0", Json::array({delta(kHeld, 0)}), false},
      {"a negative size", Json::array({delta(kHeld, -5)}), false},
      {"a size of 2.5", Json::array({delta(kHeld, 2.5)}), false},
      {"the size as text", Json::array({delta(kHeld, "500")}), false},
      {"upper-case digits", Json::array({with(delta(kHeld), "sha256", std::string(64, 'C'))}),
       false},
      {"a digest one digit short", Json::array({with(delta(kHeld), "sha256", kDigest.substr(1))}),
       false},
      {"an empty address", Json::array({with(delta(kHeld), "url", "")}), false},
      {"an address that is a number", Json::array({with(delta(kHeld), "url", 7)}), false},
      {"without an address", Json::array({without(delta(kHeld), "url")}), false},
      {"without a digest", Json::array({without(delta(kHeld), "sha256")}), false},
      {"without a size", Json::array({without(delta(kHeld), "size")}), false},
      {"not an array", delta(kHeld), false},
      {"a text", "docs/deltas/x.zst", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json release{{"verify_deltas", c.member}};
    const std::optional<DocumentDelta> offered =
        offered_delta(release, "verify_deltas", kHeld, kRawSize);
    ASSERT_EQ(offered.has_value(), c.offered);
    if (offered) {
      EXPECT_EQ(offered->from, kHeld);
      EXPECT_EQ(offered->sha256, kDigest);
      EXPECT_EQ(offered->url, "docs/deltas/" + kDigest + ".zst");
    }
    // The other list's member is another member.
    EXPECT_FALSE(offered_delta(release, "manifest_deltas", kHeld, kRawSize));
  }
  EXPECT_FALSE(offered_delta(Json::array({delta(kHeld)}), "verify_deltas", kHeld, kRawSize));
  EXPECT_FALSE(offered_delta(Json(), "verify_deltas", kHeld, kRawSize));
}

}  // namespace
}  // namespace quor::patch
