// Trust over time against a real nginx: a signed release older than one the launcher accepted is
// refused (a rollback), so is a release that expired more than a day ago (a freeze), and so is one
// without a serial once a serial was accepted. A refused release changes nothing in the client
// folder, and neither does one whose serial cannot be recorded. Launchers at work at once never
// lower the record. The launcher's clock is a seam here; no test waits for time to pass.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/utc_time.h"
#include "patch/release/release_freshness.h"
#include "platform/platform.h"
#include "support/folder_state.h"
#include "support/forked_run.h"
#include "support/realm_fixture.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using patch::SyncResult;
using platform::testing::IoOperation;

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

std::string record_path(const Realm& realm) {
  return realm.data_dir() + "/Quor/release_serials.json";
}

std::string accepted_record(const Realm& realm) {
  const std::string path = record_path(realm);
  return fs::exists(path) ? read_file(path) : "";
}

// The serial the record holds for the realm's key (the only key in these tests); 0 for none.
std::uint64_t recorded_serial(const std::string& record) {
  const patch::AcceptedSerials serials = patch::accepted_serials_from_text(read_file(record));
  return serials.by_key.size() == 1 ? serials.by_key.begin()->second : 0;
}

// Everything in the client folder but the folder's own times, which the lock file every run takes
// and lets go changes.
std::map<std::string, std::string> client_state(const Realm& realm) {
  auto state = folder_state(realm.client_dir());
  state.erase(".");
  return state;
}

// What has the record's name, and everything below it: the rest of the data folder (lock files,
// the stamp cache) is the launcher's to change.
std::map<std::string, std::string> record_state(const Realm& realm) {
  std::map<std::string, std::string> state;
  for (const auto& [name, entry] : folder_state(realm.data_dir() + "/Quor")) {
    if (name.rfind("release_serials.json", 0) == 0) state[name] = entry;
  }
  return state;
}

// Every wait for another process is bounded: one that never gets there ends the test with a
// message, not a hang.
bool wait_for_file(const std::string& path) {
  for (int waited_ms = 0; waited_ms < 60000; waited_ms += 10) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A scratch file the record is written to before it replaces the record.
bool is_record_scratch(const std::string& path, const std::string& record) {
  return path.rfind(record + ".", 0) == 0 && path.size() > record.size() + 4 &&
         path.compare(path.size() - 4, 4, ".tmp") == 0;
}

std::vector<std::string> scratch_files(const std::string& data_folder) {
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(data_folder)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) left.push_back(name);
  }
  return left;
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
  // The numbers as a player meets them, not as the constant says: a tolerance changed by mistake
  // must fail here.
  const Case cases[] = {
      {expires - 3600, true},
      {expires + 23 * 3600, true},
      {expires + 24 * 3600, true},
      {expires + 24 * 3600 + 1, false},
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

// A record that cannot be read is never taken for "no serial seen". A damaged file of the
// launcher's own is taken as one that held some serial: a release with a serial is accepted and
// starts the record anew; one without is refused with a text that names the record. Anything but
// a plain file in the record's place (a folder, a link, a pipe) is not the launcher's to read or to
// replace: every release is refused, nothing is installed, and what is there stays as it was. A
// serial accepted under another release key says nothing about this one.
TEST(ReleaseFreshness, ARecordThatCannotBeReadIsNeverTakenForNoSerialSeen) {
  struct Case {
    const char* name;
    // Given the record's path and a folder outside the data folder.
    std::function<void(const std::string&, const std::string&)> damage;
    bool release_has_serial;
    bool accepted;
    const char* in_its_place;  // what a refusal names in the record's place; nullptr: damaged
  };
  const auto garbage = [](const std::string& path, const std::string&) {
    write_file(path, "{\"ab\": 5");
  };
  const auto a_folder = [](const std::string& path, const std::string&) {
    fs::create_directories(path + "/x");
  };
  // A link to a record that would let the release in, were it followed.
  const auto a_link = [](const std::string& path, const std::string& outside) {
    write_file(outside + "/record.json", "{}\n");
    fs::create_symlink(outside + "/record.json", path);
  };
  const auto a_pipe = [](const std::string& path, const std::string&) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
  };
  const Case cases[] = {
      {"damaged, with a serial", garbage, true, true, nullptr},
      {"damaged, without a serial", garbage, false, false, nullptr},
      {"a folder in its place, with a serial", a_folder, true, false, "a folder"},
      {"a folder in its place, without a serial", a_folder, false, false, "a folder"},
      {"a link in its place", a_link, true, false, "a link"},
      {"a link in its place, without a serial", a_link, false, false, "a link"},
      {"a pipe in its place", a_pipe, true, false, "something other than a file"},
      {"another key's serial",
       [](const std::string& path, const std::string&) {
         write_file(path, "{\"" + std::string(64, 'e') + "\": 99}");
       },
       false, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Realm realm(small_client());
    if (!c.release_has_serial) serve_serial(realm, std::nullopt);
    const std::string record = record_path(realm);
    const std::string outside = realm.root() + "/outside";
    fs::create_directories(realm.data_dir() + "/Quor");
    fs::create_directories(outside);
    c.damage(record, outside);
    const auto record_before = record_state(realm);
    const auto outside_before = folder_state(outside);

    const SyncResult run = realm.sync();
    if (c.accepted) {
      EXPECT_TRUE(run.ok) << run.error;
      if (c.release_has_serial) {
        const patch::AcceptedSerials serials = patch::accepted_serials_from_text(read_file(record));
        EXPECT_EQ(serials.state, patch::AcceptedSerials::State::known) << "the record is made anew";
      }
      continue;
    }
    EXPECT_FALSE(run.ok);
    if (c.in_its_place == nullptr) {
      EXPECT_EQ(run.error, "SECURITY ERROR: the record of accepted releases (" + record +
                               ") cannot be read, and release.json carries no serial to compare "
                               "with it.");
    } else {
      EXPECT_EQ(run.error, "Cannot read the record of accepted releases (" +
                               std::string(c.in_its_place) + " is in its place): " + record);
    }
    EXPECT_FALSE(fs::exists(realm.client("engine.exe"))) << "nothing is installed";
    EXPECT_EQ(record_state(realm), record_before) << "what is in the record's place stays";
    EXPECT_EQ(folder_state(outside), outside_before) << "nothing is written where a link leads";
  }
}

// A serial that cannot be recorded (the data folder's disk is full) is not accepted: the run ends
// with the reason, before anything of the release is used, and the record keeps the serial it
// had. Once there is room, the same release is taken, and the older one it replaced is refused.
TEST(ReleaseFreshness, AReleaseWhoseSerialCannotBeRecordedIsNotAccepted) {
  SmallDisk disk("1m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  Realm realm(small_client());
  // The realm made a data folder of its own; this one is on the small disk.
  ::setenv("XDG_DATA_HOME", disk.path().c_str(), 1);
  const std::string data_folder = disk.path() + "/Quor";
  const std::string record = data_folder + "/release_serials.json";
  ASSERT_TRUE(realm.sync().ok);
  ASSERT_EQ(recorded_serial(record), 1u);
  std::vector<FixtureFile> newer = small_client();
  for (FixtureFile& file : newer) file.seed += 50;
  realm.republish(newer, "2.0.0");
  serve_serial(realm, 5);
  const auto client_before = client_state(realm);
  const std::string record_before = read_file(record);

  disk.fill_leaving(0);
  const SyncResult refused = realm.sync();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error,
            "Cannot record the serial of release.json (No space left on device): " + record);
  EXPECT_TRUE(refused.release.is_null()) << "nothing of the release is used";
  EXPECT_EQ(client_state(realm), client_before) << "nothing is installed";
  EXPECT_EQ(read_file(record), record_before);
  EXPECT_EQ(scratch_files(data_folder), std::vector<std::string>{});

  disk.unfill();
  const SyncResult installed = realm.sync();
  ASSERT_TRUE(installed.ok) << installed.error;
  EXPECT_GT(installed.files_updated, 0u);
  EXPECT_EQ(recorded_serial(record), 5u);
  serve_serial(realm, 3);
  EXPECT_EQ(realm.sync().error, kOlder + "(serial 3 < 5).");
}

// A serial that cannot be recorded under the record's lock is not recorded at all: a launcher
// that holds the record and never lets go (stopped, hung) is waited for a while, a data folder
// whose file system cannot lock, or where something else has the lock file's name, refuses at
// once. Each refuses the release and installs nothing.
TEST(ReleaseFreshness, ARecordThatCannotBeLockedRefusesTheRelease) {
  enum class Lock { held_elsewhere, cannot_lock, folder_in_its_place };
  struct Case {
    const char* name;
    Lock lock;
    const char* why;
  };
  const Case cases[] = {
      {"held by another launcher", Lock::held_elsewhere, "another launcher holds the record"},
      {"a file system that cannot lock", Lock::cannot_lock,
       "the record cannot be locked against other launchers"},
      {"a folder in the lock file's place", Lock::folder_in_its_place,
       "the record cannot be locked against other launchers"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Realm realm(small_client());
    const std::string lock = realm.data_dir() + "/Quor/locks/release_serials.lock";
    fs::create_directories(realm.data_dir() + "/Quor/locks");
    platform::FileLock stuck;
    if (c.lock == Lock::held_elsewhere) {
      ASSERT_EQ(stuck.acquire(lock, 0), platform::FileLock::Outcome::acquired);
    } else if (c.lock == Lock::cannot_lock) {
      platform::testing::set_io_hook([&](IoOperation operation, const std::string& path) {
        return operation == IoOperation::lock && path == lock ? ENOLCK : 0;
      });
    } else {
      fs::create_directories(lock + "/x");
    }

    const SyncResult run = realm.sync();
    platform::testing::set_io_hook({});

    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.error, "Cannot record the serial of release.json (" + std::string(c.why) +
                             "): " + record_path(realm));
    EXPECT_FALSE(fs::exists(realm.client("engine.exe"))) << "nothing is installed";
    EXPECT_FALSE(fs::exists(record_path(realm)));
  }
}

// A --verify-only that read serial 4 from a mirror left behind, and a run that read serial 5, on
// one data folder at once: the check stops (in a process of its own) as it is about to record
// serial 4, with the record's lock held; the run then comes to the record and must wait until the
// check has let go, and only then reads, compares and records. The record ends at 5, never lower,
// and serial 4 is refused from then on. The check may record what it accepted: a signed serial is
// the publisher's word, whichever mode read it.
TEST(ReleaseFreshness, TwoLaunchersAtOnceNeverLowerTheRecord) {
  Realm realm(small_client());
  ASSERT_TRUE(realm.sync().ok);
  const std::string record = record_path(realm);
  const std::string record_lock = realm.data_dir() + "/Quor/locks/release_serials.lock";
  ASSERT_EQ(recorded_serial(record), 1u);
  TempDir signals("quor-record-signals");
  const std::string held = signals / "held";
  const std::string go = signals / "go";

  serve_serial(realm, 4);
  ForkedProcess check([&] {
    platform::testing::set_io_hook([&](IoOperation operation, const std::string& path) {
      if (operation != IoOperation::open_for_write || !is_record_scratch(path, record)) return 0;
      write_file(held, "");
      return wait_for_file(go) ? 0 : EIO;
    });
    const patch::CheckReport report =
        patch::check_client(realm.client_dir(), realm.base_url(), false);
    return report.ok ? 0 : 1;
  });
  ASSERT_TRUE(wait_for_file(held)) << "the check never came to record its serial";

  serve_serial(realm, 5);
  int record_lock_tries = 0;
  std::optional<int> check_exit;
  std::uint64_t serial_the_run_replaced = 0;
  platform::testing::set_io_hook([&](IoOperation operation, const std::string& path) {
    if (operation == IoOperation::lock && path == record_lock && ++record_lock_tries == 2) {
      // The first try found the record held: the check may go on now, and lets go as it ends.
      write_file(go, "");
      check_exit = check.wait(std::chrono::seconds(120));
    }
    if (operation == IoOperation::open_for_write && is_record_scratch(path, record)) {
      serial_the_run_replaced = recorded_serial(record);
    }
    return 0;
  });
  const SyncResult run = realm.sync();
  platform::testing::set_io_hook({});
  if (!check_exit) {
    // The run never waited for the record: the check goes on only now.
    write_file(go, "");
    check_exit = check.wait(std::chrono::seconds(120));
  }

  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(*check_exit, 0) << "the check ended without a report";
  EXPECT_GE(record_lock_tries, 2) << "the run did not wait for the record the check held";
  EXPECT_EQ(serial_the_run_replaced, 4u) << "the run replaced a record it had not read last";
  EXPECT_EQ(recorded_serial(record), 5u);
  EXPECT_EQ(scratch_files(realm.data_dir() + "/Quor"), std::vector<std::string>{});
  serve_serial(realm, 4);
  EXPECT_EQ(realm.sync().error, kOlder + "(serial 4 < 5).");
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
