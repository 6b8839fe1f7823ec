// The poller's pure rules: where the events service is, when the fallback is tried, and which
// scheduled event the page counts down to.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "patch/release/service_settings.h"
#include "status/next_event.h"
#include "status/status_addresses.h"
#include "support/test_keys.h"

namespace quor::status {
namespace {

class StatusAddresses : public ::testing::Test {
 protected:
  patch::testing::ScopedServiceSettings settings_{
      test::test_service_settings("realm.example", "203.0.113.7:8081")};
};

TEST_F(StatusAddresses, EventsAddressFromStatusAddress) {
  struct Case {
    std::string status_url;
    std::string events_url;
  };
  const std::vector<Case> cases = {
      {"", "https://realm.example/api/events"},
      {"https://realm.example/api/status", "https://realm.example/api/events"},
      {"https://realm.example/api/status?lang=en&v=2", "https://realm.example/api/events"},
      {"http://10.1.2.3:8080/realm/state.json", "http://10.1.2.3:8080/api/events"},
      {"status.example/some/path", "status.example/api/events"},
      {"http://status.example:81", "http://status.example:81/api/events"},
      {"status.example", "status.example/api/events"},
      // Only the first "/api/status" counts, wherever it is.
      {"http://h/realm/api/status/api/status", "http://h/realm/api/events"},
      {"http://h/api/statuses", "http://h/api/events"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(events_url_from_status_url(c.status_url), c.events_url) << c.status_url;
  }
}

TEST_F(StatusAddresses, FallbackStatusAddressIsPlainHttp) {
  EXPECT_EQ(fallback_status_url(), "http://203.0.113.7:8081/api/status");
}

TEST_F(StatusAddresses, PrimaryHostIsAPlainCaseSensitiveSubstring) {
  struct Case {
    std::string status_url;
    bool names_primary;
  };
  const std::vector<Case> cases = {
      {"https://realm.example/api/status", true},
      {"http://mirror.realm.example.net/x", true},
      {"https://status.test/?from=realm.example", true},
      {"https://REALM.example/api/status", false},
      {"https://realm-example/api/status", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names_primary_host(c.status_url), c.names_primary) << c.status_url;
  }
}

TEST(PickNextEvent, RanksByClassThenSecondsThenArrayOrder) {
  struct Case {
    const char* name;
    const char* events;
    std::optional<std::size_t> index;
    std::int32_t sec;
  };
  const std::vector<Case> cases = {
      {"soon beats an earlier upcoming",
       R"([{"status":"upcoming","next_in_sec":10},{"status":"soon","next_in_sec":500}])", 1, 500},
      {"live beats soon", R"([{"status":"soon","next_in_sec":5},{"status":"live","remaining_sec":9000}])",
       1, 9000},
      {"fewest remaining seconds among live",
       R"([{"status":"live","remaining_sec":300},{"status":"live","remaining_sec":120}])", 1, 120},
      {"live without seconds: 0, first wins", R"([{"status":"live"},{"status":"live"}])", 0, 0},
      {"upcoming without seconds", R"([{"status":"upcoming","title":"x"}])", 0, kNoSeconds},
      {"equal seconds: first wins",
       R"([{"status":"soon","next_in_sec":30},{"status":"soon","next_in_sec":30}])", 0, 30},
      {"signed comparison",
       R"([{"status":"soon","next_in_sec":10},{"status":"soon","next_in_sec":-5}])", 1, -5},
      {"fraction cut off before comparing",
       R"([{"status":"soon","next_in_sec":12.9},{"status":"soon","next_in_sec":12}])", 0, 12},
      {"true counts as 1",
       R"([{"status":"soon","next_in_sec":2},{"status":"soon","next_in_sec":true}])", 1, 1},
      {"beyond 32 bits saturates rather than wrapping negative",
       R"([{"status":"soon","next_in_sec":100},{"status":"soon","next_in_sec":3000000000}])", 0, 100},
      {"seconds of the other class are not read",
       R"([{"status":"live","next_in_sec":1},{"status":"live","remaining_sec":7}])", 0, 0},
      {"unknown, differently cased and missing statuses are passed over",
       R"([{"status":"LIVE"},{"status":"ended"},{"title":"no status"},{"status":"upcoming","next_in_sec":50}])",
       3, 50},
      {"nothing qualifies", R"([{"status":"over"}])", std::nullopt, kNoSeconds},
      {"empty", "[]", std::nullopt, kNoSeconds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PickedEvent picked = pick_next_event(Json::parse(c.events));
    EXPECT_EQ(picked.index, c.index);
    if (c.index) {
      EXPECT_EQ(picked.sec, c.sec);
    }
  }
}

TEST(PickNextEvent, WrongTypesAreTypeErrors) {
  const std::vector<const char*> cases = {
      R"([{"status":"live"},5])",
      R"([{"status":7}])",
      R"([{"status":null}])",
      R"([{"status":"live","remaining_sec":"10"}])",
      R"([{"status":"soon","next_in_sec":null}])",
      R"([{"status":"upcoming","next_in_sec":[1]}])",
  };
  for (const char* events : cases) {
    EXPECT_THROW(pick_next_event(Json::parse(events)), Json::type_error) << events;
  }
  // Members of entries that are passed over are never looked at.
  EXPECT_FALSE(pick_next_event(Json::parse(R"([{"status":"ended","remaining_sec":"x"}])")).index);
}

}  // namespace
}  // namespace quor::status
