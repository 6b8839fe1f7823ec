// Trust over time against a real nginx: a signed release older than one the launcher accepted is
// refused (a rollback), so is a release that expired more than a day ago (a freeze), and so is one
// without a serial once a serial was accepted. A refused release changes nothing in the client
// folder. The launcher's clock is a seam here; no test waits for time to pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/utc_time.h"
#include "patch/release/release_freshness.h"
#include "support/folder_state.h"
#include "support/realm_fixture.h"
#include "support/temp_dir.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using patch::SyncResult;

const std::string kOlder = "SECURITY ERROR: release.json is older than a release this launcher "
                           "already accepted ";

// Sets the release's serial, or takes it away (nullopt), and signs it again.
void serve_serial(const Realm& realm, std::optional<std::uint64_t> serial) {
  realm.edit_release([&](Json& release) {
    if (serial) {
      release["serial"] = *serial;
    } else {
      release.erase("serial");
    }
  });
}

std::string accepted_record(const Realm& realm) {
  const std::string path = realm.data_dir() + "/Quor/release_serials.json";
  return fs::exists(path) ? read_file(path) : "";
}

// What the launcher accepts after it accepted one release, by serial: the same or a higher one,
// never a lower one or none at all; releases without serials go on as before until one has one.
TEST(ReleaseFreshness, AReleaseOlderThanOneAcceptedIsRefused) {
  struct Case {
    std::optional<std::uint64_t> first, second;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {5, 4, "(serial 4 < 5)."},
      {5, std::nullopt, "(no serial < 5)."},
      {5, 5, nullptr},
      {5, 6, nullptr},
      {std::nullopt, std::nullopt, nullptr},
      {std::nullopt, 3, nullptr},
      {0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first.value_or(999)) + " then " +
                 std::to_string(c.second.value_or(999)));
    Realm realm(small_client());
    serve_serial(realm, c.first);
    ASSERT_TRUE(realm.sync().ok);
    serve_serial(realm, c.second);
    // The folder's own times change with the lock file every run takes and lets go.
    auto client_before = folder_state(realm.client_dir());
    client_before.erase(".");
    const std::string record_before = accepted_record(realm);

    const SyncResult run = realm.sync();
    if (c.refusal == nullptr) {
      EXPECT_TRUE(run.ok) << run.error;
      if (c.second) {
        EXPECT_NE(accepted_record(realm).find(std::to_string(*c.second)), std::string::npos);
      }
      continue;
    }
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.error, kOlder + c.refusal);
    EXPECT_TRUE(run.release.is_null()) << "nothing of a refused release is used";
    auto client_after = folder_state(realm.client_dir());
    client_after.erase(".");
    EXPECT_EQ(client_after, client_before) << "the client folder was touched";
    EXPECT_EQ(accepted_record(realm), record_before);
  }
}

// A release that expired more than a day ago is refused; one within that day, for a clock that
// runs behind, is taken. The text tells the player what to check.
TEST(ReleaseFreshness, AnExpiredReleaseIsRefusedAfterADaysGrace) {
  std::int64_t expires = 0;
  ASSERT_TRUE(parse_rfc3339("2031-05-06T07:08:09Z", expires));
  struct Case {
    std::int64_t now;
    bool accepted;
  };
  const Case cases[] = {
      {expires - 3600, true},
      {expires + patch::kExpiryToleranceSeconds, true},
      {expires + patch::kExpiryToleranceSeconds + 1, false},
      {expires + 400 * 86400, false},
  };
  Realm realm(small_client());
  realm.edit_release([](Json& release) { release["expires"] = "2031-05-06T09:08:09+02:00"; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now - expires);
    const patch::testing::ScopedReleaseClock clock(c.now);
    const SyncResult run = realm.sync();
    EXPECT_EQ(run.ok, c.accepted) << run.error;
    if (!c.accepted) {
      EXPECT_EQ(run.error,
                "SECURITY ERROR: release.json expired on 2031-05-06 07:08 UTC. If your "
                "computer's clock is right, the realm's patch service has not been refreshed.");
    }
  }
}

// The members are signed, so a release whose serial or expiry is not of its form is the realm's
// mistake; it is refused with what is wrong rather than read some other way.
TEST(ReleaseFreshness, MembersNotOfTheirFormAreRefused) {
  struct Case {
    const char* member;
    const char* value;  // JSON text
    const char* error;
  };
  const Case cases[] = {
      {"serial", "-1", "SECURITY ERROR: release.json has a serial that is not a whole number of 0 "
                       "or more: -1"},
      {"serial", "4.5", "SECURITY ERROR: release.json has a serial that is not a whole number of "
                        "0 or more: 4.5"},
      {"serial", "\"7\"", "SECURITY ERROR: release.json has a serial that is not a whole number "
                          "of 0 or more: \"7\""},
      {"expires", "\"2031-02-30T00:00:00Z\"",
       "SECURITY ERROR: release.json has an expiry that is not an RFC 3339 time: "
       "\"2031-02-30T00:00:00Z\""},
      {"expires", "1800000000",
       "SECURITY ERROR: release.json has an expiry that is not an RFC 3339 time: 1800000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " " + c.value);
    Realm realm(small_client());
    realm.edit_release([&](Json& release) { release[c.member] = Json::parse(c.value); });
    const SyncResult run = realm.sync();
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.error, c.error);
    EXPECT_FALSE(fs::exists(realm.client("engine.exe")));
  }
}

// A record that cannot be read is taken as one that held some serial: a release with a serial is
// accepted and starts the record anew; one without is refused with a text that names the record.
// A serial accepted under another release key says nothing about this one.
TEST(ReleaseFreshness, ARecordThatCannotBeReadAcceptsOnlyReleasesWithASerial) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;  // given the record's path
    bool release_has_serial;
    bool accepted;
  };
  const auto garbage = [](const std::string& path) { write_file(path, "{\"ab\": 5"); };
  const auto a_folder = [](const std::string& path) {
    fs::remove(path);
    fs::create_directories(path + "/x");
  };
  const Case cases[] = {
      {"damaged, with a serial", garbage, true, true},
      {"damaged, without a serial", garbage, false, false},
      {"a folder in its place, with a serial", a_folder, true, true},
      {"a folder in its place, without a serial", a_folder, false, false},
      {"another key's serial",
       [](const std::string& path) { write_file(path, "{\"" + std::string(64, 'e') + "\": 99}"); },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Realm realm(small_client());
    if (!c.release_has_serial) serve_serial(realm, std::nullopt);
    const std::string record = realm.data_dir() + "/Quor/release_serials.json";
    fs::create_directories(realm.data_dir() + "/Quor");
    c.damage(record);
    const SyncResult run = realm.sync();
    EXPECT_EQ(run.ok, c.accepted) << run.error;
    if (!c.accepted) {
      EXPECT_EQ(run.error, "SECURITY ERROR: the record of accepted releases (" + record +
                               ") cannot be read, and release.json carries no serial to compare "
                               "with it.");
    } else if (c.release_has_serial && fs::is_regular_file(record)) {
      const patch::AcceptedSerials serials = patch::accepted_serials_from_text(read_file(record));
      EXPECT_EQ(serials.state, patch::AcceptedSerials::State::known) << "the record is made anew";
    }
  }
}

TEST(Rfc3339, TimesAreReadAsTheyAreWrittenAndNothingElse) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t unix_seconds;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", true, 0},
      {"2027-01-03T16:59:00Z", true, 1798995540},
      {"2027-01-03t16:59:00z", true, 1798995540},
      {"2027-01-03T18:59:00+02:00", true, 1798995540},
      {"2027-01-03T16:29:00-00:30", true, 1798995540},
      {"2027-01-03T16:59:00.999Z", true, 1798995540},
      {"2024-02-29T00:00:00Z", true, 1709164800},
      {"2016-12-31T23:59:60Z", true, 1483228800},
      {"1969-12-31T23:59:59Z", true, -1},
      {"2023-02-29T00:00:00Z", false, 0},
      {"2027-13-01T00:00:00Z", false, 0},
      {"2027-01-03T24:00:00Z", false, 0},
      {"2027-01-03 16:59:00Z", false, 0},
      {"2027-01-03T16:59:00", false, 0},
      {"2027-01-03T16:59:00.Z", false, 0},
      {"2027-01-03T16:59:00+0200", false, 0},
      {"2027-01-03T16:59:00+24:00", false, 0},
      {"2027-01-03T16:59:00Z ", false, 0},
      {"27-01-03T16:59:00Z", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    std::int64_t parsed = 12345;
    EXPECT_EQ(parse_rfc3339(c.text, parsed), c.ok) << c.text;
    EXPECT_EQ(parsed, c.ok ? c.unix_seconds : 12345) << c.text;
  }
  EXPECT_EQ(format_rfc3339(1798995540), "2027-01-03T16:59:00Z");
  EXPECT_EQ(format_utc_minute(1798995540), "2027-01-03 16:59 UTC");
  EXPECT_EQ(format_rfc3339(-1), "1969-12-31T23:59:59Z");
  for (std::int64_t t = -100000000; t < 4000000000; t += 86399 * 37) {
    std::int64_t back = 0;
    ASSERT_TRUE(parse_rfc3339(format_rfc3339(t), back)) << t;
    EXPECT_EQ(back, t);
  }
}

}  // namespace
}  // namespace quor::test
