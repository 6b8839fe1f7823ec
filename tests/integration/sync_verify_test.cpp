// The verification stage against a real nginx serving a published realm.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/json.h"
#include "patch/install_state.h"
#include "support/realm_fixture.h"
#include "support/temp_dir.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using patch::SyncResult;
using patch::TelemetryEvent;

// Overwrites a few bytes in place: same size, different content.
void corrupt_same_size(const std::string& path) {
  // Opening with both in and out keeps the existing bytes, where out alone would truncate the
  // file. This mode does not create a missing file, so the path must already exist.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  // Nine bytes from offset 10 replace bytes 10 to 18, so the size stays the same only for files of
  // at least 19 bytes.
  file.seekp(10);
  file.write("CORRUPTED", 9);
}

// Moves the time relative to the file's own, so it differs from the recorded one whatever the
// clock says; the content is not touched.
void set_mtime_later(const std::string& path) {
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
}

// GoogleTest builds a new fixture object for each TEST_F, so every test gets its own realm and has
// to call install() before it can damage or inspect a client.
class VerifyTest : public ::testing::Test {
 protected:
  Realm realm{small_client()};

  // Has to return void, because ASSERT_TRUE leaves the function with a plain return.
  void install() {
    const SyncResult first = realm.sync();
    ASSERT_TRUE(first.ok) << first.error;
  }
  // The index is a JSON object keyed by client folder, then by relative file name; each file's
  // stamp holds size, mtime and sha256.
  std::string index_path() const { return realm.data_dir() + "/Quor/file_index.json"; }
};

TEST_F(VerifyTest, SecondRunTakesTheFastPathWithoutDownloading) {
  install();
  std::vector<TelemetryEvent> events;
  // The first argument asks for a full check; false lets the run accept files by stamp, version
  // and size.
  const SyncResult second = realm.sync(false, &events);
  EXPECT_TRUE(second.ok);
  EXPECT_TRUE(second.up_to_date);
  EXPECT_EQ(second.dl_bytes, 0u);
  EXPECT_EQ(second.files_verified, small_client().size());
  EXPECT_EQ(second.files_updated, 0u);
  EXPECT_EQ(second.game_version, "1.0.0");
  EXPECT_GT(second.elapsed_ms, 0.0);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().phase, "ready");
  EXPECT_EQ(events.back().current_file, "");
  EXPECT_EQ(events.back().files_done, small_client().size());
}

TEST_F(VerifyTest, EventsFollowTheDocumentedOrder) {
  install();
  std::vector<TelemetryEvent> events;
  realm.sync(false, &events);
  // With five events the closing one below has index 3, so it cannot coincide with the opening
  // events 0 to 2 or with the final "ready".
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[0].phase, "checking");
  EXPECT_EQ(events[1].phase, "checking");
  EXPECT_EQ(events[1].current_file, "Checking file index...");
  EXPECT_EQ(events[1].game_version, "1.0.0");
  EXPECT_EQ(events[2].phase, "verifying");
  EXPECT_EQ(events[2].current_file, "Checking game files...");
  EXPECT_EQ(events[2].files_done, 0u);
  EXPECT_EQ(events[2].files_total, small_client().size());
  const TelemetryEvent& closing = events[events.size() - 2];
  EXPECT_EQ(closing.phase, "verifying");
  EXPECT_EQ(closing.files_done, closing.files_total);
  EXPECT_EQ(closing.active_streams, 0);
  EXPECT_EQ(events.back().phase, "ready");
}

TEST_F(VerifyTest, FullCheckFindsSameSizeDamageTheFastPathAccepts) {
  install();
  corrupt_same_size(realm.client("maps/castle.map"));
  // The fast run has to come first: the full run repairs the map, which would leave nothing for
  // this one to overlook.
  const SyncResult fast = realm.sync();
  EXPECT_TRUE(fast.up_to_date) << "a non-critical file of the right size passes by version";

  const SyncResult full = realm.sync(true);
  EXPECT_TRUE(full.ok) << full.error;
  EXPECT_FALSE(full.up_to_date);
  EXPECT_EQ(full.files_updated, 1u);
  EXPECT_EQ(read_file(realm.client("maps/castle.map")), read_file(realm.source("maps/castle.map")));
}

TEST_F(VerifyTest, CriticalFileWithoutMatchingStampIsAlwaysHashed) {
  install();
  // Writing the bytes also moves the last-write time, so the stamps from install() no longer match
  // and both files are hashed, although their sizes are right.
  corrupt_same_size(realm.client("engine.exe"));
  corrupt_same_size(realm.client("data/ui/panel.dds"));
  const SyncResult run = realm.sync();
  EXPECT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.files_updated, 2u);
}

TEST_F(VerifyTest, MissingWrongSizeAndFolderEntriesAreDirty) {
  install();
  fs::remove(realm.client("maps/field.map"));
  fs::resize_file(realm.client("sound/b.ogg"), 1000);
  fs::remove(realm.client("readme.txt"));
  fs::create_directory(realm.client("readme.txt"));
  const SyncResult run = realm.sync();
  // One missing file, one of the wrong size and one folder in a file's place make the three that
  // fail verification.
  EXPECT_EQ(run.files_verified, small_client().size() - 3);
  // The folder in place of readme.txt cannot be replaced by a file: the repair reports it.
  EXPECT_FALSE(run.ok);
  EXPECT_NE(run.error.find("readme.txt"), std::string::npos) << run.error;
}

TEST_F(VerifyTest, TouchedButUnchangedCriticalFileGetsAFreshStamp) {
  install();
  set_mtime_later(realm.client("engine.exe"));
  // Taken after the touch but before the run, so any difference seen later was written by the sync
  // itself.
  const std::string before = read_file(index_path());
  const SyncResult run = realm.sync();
  EXPECT_TRUE(run.up_to_date);
  const std::string after = read_file(index_path());
  EXPECT_NE(before, after) << "the stamp must carry the new last-write time";
  // And the third run accepts it by its stamp again: nothing to rewrite.
  realm.sync();
  EXPECT_EQ(read_file(index_path()), after);
}

TEST_F(VerifyTest, WithoutStampsOrMarkerOnlyCriticalFilesAreHashedAndStamped) {
  install();
  fs::remove(index_path());
  fs::remove(realm.client(".quor_version"));
  // Without stamps and marker every non-critical file of the right size is accepted, and the
  // critical ones are hashed: that is a change, so the index comes back with them only.
  const SyncResult run = realm.sync();
  EXPECT_TRUE(run.up_to_date);
  const Json index = Json::parse(read_file(index_path()));
  const Json& stamps = index.at(realm.client_dir());
  EXPECT_TRUE(stamps.contains("engine.exe"));
  EXPECT_TRUE(stamps.contains("data/ui/panel.dds"));
  EXPECT_FALSE(stamps.contains("maps/castle.map"));
  // The run puts the version marker back too, even though no file had to be downloaded.
  EXPECT_EQ(read_file(realm.client(".quor_version")), "1.0.0\n");
}

TEST_F(VerifyTest, FullCheckDropsOtherFoldersFromTheIndex) {
  install();
  Json index = Json::parse(read_file(index_path()));
  // A well-formed entry for a folder this run does not handle: the fast run must keep it, while
  // the full check builds the index anew.
  index["/some/other/client"] = {{"a", {{"size", 1}, {"mtime", 2}, {"sha256", "x"}}}};
  write_file(index_path(), index.dump());
  EXPECT_TRUE(realm.sync().up_to_date);
  EXPECT_TRUE(Json::parse(read_file(index_path())).contains("/some/other/client"));

  EXPECT_TRUE(realm.sync(true).up_to_date);
  const Json rewritten = Json::parse(read_file(index_path()));
  EXPECT_FALSE(rewritten.contains("/some/other/client"));
  EXPECT_EQ(rewritten.at(realm.client_dir()).size(), small_client().size());
}

TEST_F(VerifyTest, CancelBeforeCheckingLeavesStateUntouched) {
  install();
  const std::string index_before = read_file(index_path());
  // A version that differs from the release makes any rewrite of the marker visible afterwards.
  write_file(realm.client(".quor_version"), "0.9\n");
  // Set before the run starts, yet the result still carries the version and release, so those are
  // read before the cancellation takes effect.
  std::atomic<bool> cancel{true};
  std::vector<TelemetryEvent> events;
  const SyncResult run = realm.sync(false, &events, &cancel);
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.error, "Cancelled");
  EXPECT_EQ(run.game_version, "1.0.0");
  EXPECT_TRUE(run.release.is_object());
  EXPECT_EQ(events.back().phase, "verifying") << "no closing event after a cancellation";
  EXPECT_EQ(read_file(index_path()), index_before);
  EXPECT_EQ(read_file(realm.client(".quor_version")), "0.9\n");
}

TEST_F(VerifyTest, WrongTypedStampLeavesTheRunAsAnException) {
  install();
  Json index = Json::parse(read_file(index_path()));
  // The text still parses as JSON; the error appears only when the size is read as a number,
  // unlike broken text, which counts as an empty index.
  index[realm.client_dir()]["engine.exe"]["size"] = "big";
  write_file(index_path(), index.dump());
  EXPECT_THROW(realm.sync(), nlohmann::json::type_error);
  EXPECT_TRUE(realm.sync(true).ok) << "a full check does not read the index";
}

TEST_F(VerifyTest, IndexThatIsAnArrayThrowsUnlessFullCheck) {
  install();
  write_file(index_path(), "[1,2,3]");
  EXPECT_THROW(realm.sync(), nlohmann::json::type_error);
  EXPECT_TRUE(realm.sync(true).ok);
  EXPECT_TRUE(Json::parse(read_file(index_path())).is_object());
}

TEST_F(VerifyTest, UnreadableOrBrokenIndexCountsAsEmpty) {
  install();
  // "null" parses but holds no entries, and is treated like unparsable text, whereas an array
  // throws. The content is written anew each round because a run may replace the index.
  for (const char* content : {"", "{not json", "null"}) {
    write_file(index_path(), content);
    const SyncResult run = realm.sync();
    EXPECT_TRUE(run.up_to_date) << "index content: " << content;
  }
}

// The version rules of the fast path: installed 1.0, release 1.2; a file last changed in 1.1 or
// 1.2 is hashed, one from 1.0 is accepted by its size.
TEST(VerifyVersionRules, FilesNewerThanTheInstalledVersionAreHashed) {
  std::vector<FixtureFile> files = {{"old.dat", 5000, 1}, {"mid.dat", 5000, 2},
                                    {"new.dat", 5000, 3}};
  Realm realm(files, "1.0");
  // Only the seed changes, so the size stays 5000 and cannot give the new content away.
  files[1].seed = 20;
  realm.republish(files, "1.1");
  files[2].seed = 30;
  realm.republish(files, "1.2");
  ASSERT_TRUE(realm.sync().ok);

  // With no stamps left, the version marker and the sizes alone decide which files are hashed.
  fs::remove(realm.data_dir() + "/Quor/file_index.json");
  write_file(realm.client(".quor_version"), "1.0\n");
  for (const char* name : {"old.dat", "mid.dat", "new.dat"}) corrupt_same_size(realm.client(name));

  const SyncResult run = realm.sync();
  EXPECT_TRUE(run.ok) << run.error;
  // Against installed 1.0, mid.dat (1.1) and new.dat (1.2) are newer and get repaired; old.dat
  // (1.0) passes by size and keeps its damage.
  EXPECT_EQ(run.files_updated, 2u);
  EXPECT_EQ(read_file(realm.client("new.dat")), read_file(realm.source("new.dat")));
  EXPECT_EQ(read_file(realm.client("mid.dat")), read_file(realm.source("mid.dat")));
  EXPECT_NE(read_file(realm.client("old.dat")), read_file(realm.source("old.dat")));
}

TEST(VerifyEmptyList, EndsReadyWithNothingVerified) {
  Realm realm({});
  std::vector<TelemetryEvent> events;
  const SyncResult run = realm.sync(false, &events);
  EXPECT_TRUE(run.ok) << run.error;
  EXPECT_TRUE(run.up_to_date);
  EXPECT_EQ(run.files_verified, 0u);
  // Guards the index below: with fewer than two events, size() - 2 would wrap round to a huge
  // unsigned number.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].phase, "verifying");
  EXPECT_EQ(events[events.size() - 2].files_total, 0u);
  EXPECT_EQ(events.back().phase, "ready");
}

}  // namespace
}  // namespace quor::test
