// Updates from one release to the next against a real nginx: files that moved are rebuilt from
// the bytes already in the client folder, and files the new release no longer lists are removed,
// but only those the launcher installed and only while they are as it installed them.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "patch/install_state.h"
#include "platform/platform.h"
#include "support/background_process.h"
#include "support/forked_run.h"
#include "support/realm_fixture.h"
#include "support/temp_dir.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using patch::SyncResult;

const std::vector<std::string> kContentChunks = {"--chunking", "cdc", "--chunk-min", "2048",
                                                 "--chunk-avg", "8192", "--chunk-max", "32768"};
const std::vector<std::string> kFixedChunks = {"--chunking", "fixed", "--chunk-size", "65536"};

int chunk_requests(const Realm& realm) { return realm.nginx().request_count("/chunks/"); }

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

void expect_client_is_release(const Realm& realm, const std::vector<FixtureFile>& files) {
  for (const FixtureFile& file : files) {
    EXPECT_EQ(read_file(realm.client(file.path)), read_file(realm.source(file.path))) << file.path;
  }
}

// The names in a folder.
std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Every removal of an entry of a held folder whose path ends with `suffix` fails with EACCES
// while it is installed, as a file that cannot be removed yet fails it.
class FailingRemovals {
 public:
  explicit FailingRemovals(std::string suffix) {
    platform::testing::set_io_hook(
        [suffix](platform::testing::IoOperation operation, const std::string& path) {
          return operation == platform::testing::IoOperation::remove && ends_with(path, suffix)
                     ? EACCES
                     : 0;
        });
  }
  ~FailingRemovals() { platform::testing::set_io_hook({}); }
  FailingRemovals(const FailingRemovals&) = delete;
  FailingRemovals& operator=(const FailingRemovals&) = delete;
};

// A folder bind-mounted onto another one for the length of a test: two names of one folder, as a
// file system that ignores letter case gives "Data" and "data". Needs CAP_SYS_ADMIN.
class BindMount {
 public:
  BindMount(const std::string& from, const std::string& onto) : onto_(onto) {
    mounted_ = ::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~BindMount() {
    if (mounted_) ::umount2(onto_.c_str(), MNT_DETACH);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string onto_;
  bool mounted_ = false;
  std::string why_;
};

// A file renamed, one moved to another folder and one copied to a second path: with either way of
// cutting, the new paths are built from the old bytes without a single chunk download, and the
// old paths go once the new release is in place, with the folder that held nothing else.
TEST(UpdateTest, MovedRenamedAndCopiedFilesDownloadNothingAndTheirOldPathsGo) {
  for (const auto& chunking : {kContentChunks, kFixedChunks}) {
    SCOPED_TRACE(chunking[1]);
    const std::vector<FixtureFile> before = {{"maps/old_name.map", 200000, 1},
                                             {"sound/theme.ogg", 150000, 2},
                                             {"maps/keep.map", 90000, 3},
                                             {"engine.exe", 40000, 4}};
    Realm realm(before, "1.0.0", chunking);
    ASSERT_TRUE(realm.sync().ok);
    const std::vector<FixtureFile> after = {{"maps/new_name.map", 200000, 1},
                                            {"music/theme.ogg", 150000, 2},
                                            {"maps/keep.map", 90000, 3},
                                            {"maps/keep_copy.map", 90000, 3},
                                            {"engine.exe", 40000, 4}};
    realm.republish(after, "1.0.1", chunking);
    const int requests_before = chunk_requests(realm);

    const SyncResult run = realm.sync();
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.files_updated, 3u);
    if (chunking == kContentChunks) {
      EXPECT_EQ(chunk_requests(realm) - requests_before, 0) << "everything was here already";
    } else {
      // Fixed chunks name no chunker, so only intact listed files are looked in: the copy is found,
      // the files that moved are downloaded.
      EXPECT_GT(chunk_requests(realm) - requests_before, 0);
    }
    expect_client_is_release(realm, after);
    EXPECT_EQ(run.files_removed, 2u);
    EXPECT_FALSE(exists(realm.client("maps/old_name.map")));
    EXPECT_FALSE(exists(realm.client("sound/theme.ogg")));
    EXPECT_FALSE(exists(realm.client("sound"))) << "a folder that held only a removed file goes";
    EXPECT_TRUE(exists(realm.client("maps/keep.map")));

    const SyncResult again = realm.sync();
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_TRUE(again.up_to_date);
    EXPECT_EQ(again.files_removed, 0u);
  }
}

// A release that puts a folder where the last one had a file (data/x, now data/x/a.pak): the old
// file goes before the new ones are moved into place, its bytes reused first.
TEST(UpdateTest, AFileWhereTheNewReleaseHasAFolderMakesWayForIt) {
  Realm realm({{"engine.exe", 4000, 1}, {"data/x", 120000, 2}}, "1.0.0", kContentChunks);
  ASSERT_TRUE(realm.sync().ok);
  const std::vector<FixtureFile> after = {{"engine.exe", 4000, 1}, {"data/x/a.pak", 120000, 2}};
  realm.republish(after, "1.0.1", kContentChunks);
  const int requests_before = chunk_requests(realm);
  const SyncResult run = realm.sync();
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(chunk_requests(realm) - requests_before, 0);
  EXPECT_EQ(run.files_removed, 1u);
  expect_client_is_release(realm, after);
  EXPECT_TRUE(realm.sync().up_to_date);
}

// A copy alone, with fixed chunks: the copy is read from the intact original where the manifest
// says its chunks are. An original the check took as intact on its size and time alone, whose
// bytes were changed since, gives only the pieces that still match; the rest is downloaded.
TEST(UpdateTest, ACopyOfAnIntactFileIsReadFromItWithFixedChunks) {
  constexpr std::uint64_t kPiece = 65536;
  const struct {
    const char* name;
    bool changed_in_place;  // one byte of the original's second piece, its size and time kept
    int downloads;
    std::uint64_t copied;  // the copy's bytes read from the original
  } cases[] = {{"the original as installed", false, 0, 300000},
               {"the original changed, its size and time kept", true, 1, 300000 - kPiece}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<FixtureFile> before = {{"data/a.pak", 300000, 7}, {"engine.exe", 4000, 8}};
    Realm realm(before, "1.0.0", kFixedChunks);
    ASSERT_TRUE(realm.sync().ok);
    const std::string original = realm.client("data/a.pak");
    std::string changed = read_file(original);
    if (c.changed_in_place) {
      const auto time = fs::last_write_time(original);
      changed[kPiece + 10] = static_cast<char>(changed[kPiece + 10] ^ 0x5a);
      write_file(original, changed);
      fs::last_write_time(original, time);
    }
    const std::vector<FixtureFile> after = {
        {"data/a.pak", 300000, 7}, {"data/b.pak", 300000, 7}, {"engine.exe", 4000, 8}};
    realm.republish(after, "1.0.1", kFixedChunks);
    const int requests_before = chunk_requests(realm);
    const SyncResult run = realm.sync();
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(chunk_requests(realm) - requests_before, c.downloads);
    EXPECT_EQ(run.bytes_saved, 300000 + 4000 + c.copied)
        << "the files found intact and the copy's bytes";
    EXPECT_EQ(read_file(realm.client("data/b.pak")), read_file(realm.source("data/b.pak")));
    EXPECT_EQ(read_file(realm.client("engine.exe")), read_file(realm.source("engine.exe")));
    EXPECT_TRUE(read_file(original) == changed) << "a file taken as intact is left as it is";
  }
}

// What the new release no longer lists goes only when the launcher installed it and it is still
// as installed; everything else in the client folder is the player's and stays as it is.
TEST(UpdateTest, OnlyWhatTheLauncherInstalledAndNobodyChangedIsRemoved) {
  const std::vector<FixtureFile> before = {{"engine.exe", 4000, 1},
                                           {"data/dropped.pak", 5000, 2},
                                           {"data/changed.pak", 5000, 3},
                                           {"data/now_a_link.pak", 5000, 4},
                                           {"mods/dropped.pak", 5000, 5},
                                           {"linked/dropped.pak", 5000, 6},
                                           {"old/deep/dropped.pak", 5000, 9},
                                           {"data/kept.pak", 5000, 7}};
  Realm realm(before, "1.0.0", kContentChunks);
  ASSERT_TRUE(realm.sync().ok);
  TempDir outside;
  // The player's own files, never listed.
  write_file(realm.client("setting.ini"), "[Sound]\nBGM=0\n");
  fs::create_directories(realm.client("screenshots"));
  write_file(realm.client("screenshots/shot.png"), "mine");
  write_file(realm.client("mods/my_mod.pak"), "mine too");
  // A listed file the player changed (same size), one that became a link to a file elsewhere,
  // and a folder that became a link to a folder elsewhere holding a file of the listed name.
  write_file(realm.client("data/changed.pak"), std::string(5000, 'x'));
  write_file(outside.path() + "/target.pak", read_file(realm.client("data/now_a_link.pak")));
  fs::remove(realm.client("data/now_a_link.pak"));
  fs::create_symlink(outside.path() + "/target.pak", realm.client("data/now_a_link.pak"));
  fs::create_directories(outside.path() + "/linked");
  fs::copy_file(realm.client("linked/dropped.pak"), outside.path() + "/linked/dropped.pak");
  fs::remove_all(realm.client("linked"));
  fs::create_directory_symlink(outside.path() + "/linked", realm.client("linked"));

  const std::vector<FixtureFile> after = {{"engine.exe", 4000, 1}, {"data/kept.pak", 5000, 7}};
  realm.republish(after, "1.0.1", kContentChunks);
  const SyncResult run = realm.sync();
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_TRUE(run.up_to_date) << "a release that only drops files needs no repair";
  EXPECT_EQ(run.files_removed, 3u);
  EXPECT_FALSE(exists(realm.client("data/dropped.pak")));
  EXPECT_FALSE(exists(realm.client("mods/dropped.pak")));
  EXPECT_FALSE(exists(realm.client("old"))) << "both folders of old/deep/dropped.pak held only it";
  EXPECT_TRUE(exists(realm.client("mods/my_mod.pak"))) << "the folder keeps the player's file";
  EXPECT_EQ(read_file(realm.client("data/changed.pak")), std::string(5000, 'x'));
  EXPECT_TRUE(fs::is_symlink(realm.client("data/now_a_link.pak")));
  EXPECT_TRUE(exists(outside.path() + "/target.pak"));
  EXPECT_TRUE(fs::is_symlink(realm.client("linked")));
  EXPECT_TRUE(exists(outside.path() + "/linked/dropped.pak"));
  EXPECT_EQ(read_file(realm.client("setting.ini")), "[Sound]\nBGM=0\n");
  EXPECT_EQ(read_file(realm.client("screenshots/shot.png")), "mine");
  expect_client_is_release(realm, after);

  // Forgotten once found changed: a later release does not meet them again.
  fs::remove(realm.client("data/now_a_link.pak"));
  write_file(realm.client("data/now_a_link.pak"), read_file(outside.path() + "/target.pak"));
  std::vector<FixtureFile> later_release = after;
  later_release.push_back({"data/extra.pak", 5000, 8});
  realm.republish(later_release, "1.0.2", kContentChunks);
  const SyncResult later = realm.sync();
  ASSERT_TRUE(later.ok) << later.error;
  EXPECT_EQ(later.files_removed, 0u);
  EXPECT_TRUE(exists(realm.client("data/now_a_link.pak")));
}

// Without a record of what it installed -- a folder installed by an older launcher, a record
// damaged on disk, or one that others may write, who could name the player's files in it -- the
// launcher knows nothing to be its own and removes nothing; it records the release it finds
// installed, and removes what a later release drops from that.
TEST(UpdateTest, WithoutAUsableRecordNothingIsRemoved) {
  struct Case {
    const char* name;
    const char* record;  // nullptr: no record at all; "": the launcher's own, others may write
  };
  const Case cases[] = {
      {"no record", nullptr},
      {"cut short", "quor-installed 1 abc\n[\"data/old.pak\",5000,\"aa\"]"},
      {"not a record", "{\"files\": []}\n"},
      {"a line that is no entry", "quor-installed 1 abc\n[\"data/old.pak\",\"5000\",\"aa\"]\n"},
      {"others may write it", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<FixtureFile> before = {{"engine.exe", 4000, 1}, {"data/old.pak", 5000, 2}};
    Realm realm(before, "1.0.0", kContentChunks);
    ASSERT_TRUE(realm.sync().ok);
    const std::string record = realm.client(patch::kInstalledFilesName);
    if (c.record == nullptr) {
      fs::remove(record);
    } else if (*c.record == '\0') {
      fs::permissions(record, fs::perms::others_write, fs::perm_options::add);
    } else {
      write_file(record, c.record);
    }
    const std::vector<FixtureFile> after = {{"engine.exe", 4000, 1}, {"data/new.pak", 5000, 3}};
    realm.republish(after, "1.0.1", kContentChunks);
    const SyncResult run = realm.sync();
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.files_removed, 0u);
    EXPECT_TRUE(exists(realm.client("data/old.pak")));

    realm.republish({{"engine.exe", 4000, 1}}, "1.0.2", kContentChunks);
    const SyncResult later = realm.sync();
    ASSERT_TRUE(later.ok) << later.error;
    EXPECT_EQ(later.files_removed, 1u);
    EXPECT_FALSE(exists(realm.client("data/new.pak")));
    EXPECT_TRUE(exists(realm.client("data/old.pak"))) << "never known to be the launcher's";
  }
}

// While the game runs from the folder nothing is removed under it; the next run, once it has
// ended, removes what is due.
TEST(UpdateTest, NothingIsRemovedWhileTheGameRuns) {
  Realm realm({{"engine.exe", 4000, 1}, {"data/old.pak", 5000, 2}}, "1.0.0", kContentChunks);
  ASSERT_TRUE(realm.sync().ok);
  // Any long-running program will do as the game, published as engine.exe.
  fs::copy_file("/bin/sleep", realm.source("engine.exe"), fs::copy_options::overwrite_existing);
  realm.republish_source("1.0.1", kContentChunks);
  ASSERT_TRUE(realm.sync().ok);
  fs::remove(realm.source("data/old.pak"));
  realm.republish_source("1.0.2", kContentChunks);
  fs::permissions(realm.client("engine.exe"), fs::perms::owner_exec, fs::perm_options::add);
  {
    BackgroundProcess game({realm.client("engine.exe"), "60"});
    const SyncResult run = realm.sync();
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.files_removed, 0u);
    EXPECT_TRUE(exists(realm.client("data/old.pak")));
  }
  const SyncResult run = realm.sync();
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.files_removed, 1u);
  EXPECT_FALSE(exists(realm.client("data/old.pak")));
}

// A release that changes only the letter case of a path (Data/Readme.txt, now data/readme.txt):
// to Linux these are two files, so the new one is built from the old one's bytes -- cut by
// content, without a download -- and the old one goes as a dropped file, with the folder that
// held only it. One file is left, under its new name.
TEST(UpdateTest, ALetterCaseRenameLeavesOneFileUnderTheNewName) {
  for (const auto& chunking : {kContentChunks, kFixedChunks}) {
    SCOPED_TRACE(chunking[1]);
    Realm realm({{"engine.exe", 4000, 1}, {"Data/Readme.txt", 300 * 1024, 2}}, "1.0.0", chunking);
    ASSERT_TRUE(realm.sync().ok);
    const std::vector<FixtureFile> after = {{"engine.exe", 4000, 1},
                                            {"data/readme.txt", 300 * 1024, 2}};
    realm.republish(after, "1.1.0", chunking);
    const int requests_before = chunk_requests(realm);

    const SyncResult run = realm.sync();
    ASSERT_TRUE(run.ok) << run.error;
    if (chunking == kContentChunks) {
      EXPECT_EQ(chunk_requests(realm) - requests_before, 0) << "the old file's bytes are reused";
    }
    EXPECT_EQ(run.files_removed, 1u);
    EXPECT_FALSE(exists(realm.client("Data")));
    EXPECT_EQ(names_in(realm.client("data")), std::set<std::string>{"readme.txt"});
    expect_client_is_release(realm, after);
    const SyncResult again = realm.sync();
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_TRUE(again.up_to_date);
  }
}

// Where a folder ignores letter case although Linux does not (a FAT or exFAT disk, a folder
// shared from Windows), the old name of a file renamed in letter case alone leads to the new
// file: it is that file, and stays. A bind mount gives one folder the two names.
TEST(UpdateTest, AnOldNameThatLeadsToAListedFileLeavesIt) {
  Realm realm({{"engine.exe", 4000, 1}, {"Data/readme.txt", 30000, 2}}, "1.0.0", kContentChunks);
  ASSERT_TRUE(realm.sync().ok);
  const std::vector<FixtureFile> after = {{"engine.exe", 4000, 1}, {"data/readme.txt", 30000, 2}};
  realm.republish(after, "1.1.0", kContentChunks);
  fs::rename(realm.client("Data"), realm.client("data"));
  fs::create_directory(realm.client("Data"));
  const BindMount same_folder(realm.client("data"), realm.client("Data"));
  if (!same_folder.mounted()) GTEST_SKIP() << "cannot bind-mount here: " << same_folder.why();

  const SyncResult run = realm.sync();
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_TRUE(run.up_to_date);
  EXPECT_EQ(run.files_removed, 0u);
  expect_client_is_release(realm, after);
}

// A run killed (SIGKILL) while it removes what the new release dropped, once both files are gone
// and before their folders went: the next run removes the folders it left empty, although there
// is no file left in them to remove -- but none the new release lists, none that holds anything,
// and never through a link.
TEST(UpdateTest, FoldersARunKilledWhileRemovingLeftEmptyGoNextRun) {
  const std::vector<FixtureFile> before = {{"engine.exe", 4000, 1},
                                           {"gone/a.bin", 5000, 2},
                                           {"gone/sub/c.bin", 5000, 3},
                                           {"linked/sub/d.bin", 5000, 4},
                                           {"mine/e.bin", 5000, 5},
                                           {"data/f.bin", 5000, 6},
                                           {"data/kept.bin", 5000, 7}};
  Realm realm(before, "1.0.0", kContentChunks);
  ASSERT_TRUE(realm.sync().ok);
  realm.republish({{"engine.exe", 4000, 1}, {"data/kept.bin", 5000, 7}}, "1.0.1", kContentChunks);
  const int killed = run_forked(
      [&] {
        // The first folder removal comes once every dropped file has gone.
        platform::testing::set_io_hook(
            [](platform::testing::IoOperation operation, const std::string& path) {
              if (operation == platform::testing::IoOperation::remove &&
                  (ends_with(path, "/gone/sub") || ends_with(path, "/gone"))) {
                ::raise(SIGKILL);
              }
              return 0;
            });
        return realm.sync().ok ? 0 : 1;
      },
      std::chrono::milliseconds(120000));
  ASSERT_EQ(killed, 128 + SIGKILL);
  ASSERT_FALSE(exists(realm.client("gone/a.bin")));
  ASSERT_FALSE(exists(realm.client("gone/sub/c.bin")));
  ASSERT_TRUE(fs::is_directory(realm.client("gone/sub"))) << "killed before the folders went";
  // What the killed run left, made harder: a folder it emptied is now a link to a folder
  // elsewhere with an empty folder in it, and the player put a file into another.
  TempDir outside;
  fs::create_directories(outside.path() + "/linked/sub");
  fs::remove_all(realm.client("linked"));
  fs::create_directory_symlink(outside.path() + "/linked", realm.client("linked"));
  fs::remove(realm.client("mine/e.bin"));
  write_file(realm.client("mine/notes.txt"), "mine");

  const SyncResult run = realm.sync();
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.files_removed, 0u) << "the killed run removed them";
  EXPECT_FALSE(exists(realm.client("gone")));
  EXPECT_TRUE(fs::is_symlink(realm.client("linked")));
  EXPECT_TRUE(fs::is_directory(outside.path() + "/linked/sub"));
  EXPECT_EQ(read_file(realm.client("mine/notes.txt")), "mine");
  EXPECT_EQ(names_in(realm.client("data")), std::set<std::string>{"kept.bin"});
}

// A file that could not be removed (the folder refused it, say) stays on the record, and the
// next run removes it.
TEST(UpdateTest, ARemovalThatFailedIsTriedAgainByTheNextRun) {
  Realm realm({{"engine.exe", 4000, 1}, {"data/old.pak", 5000, 2}}, "1.0.0", kContentChunks);
  ASSERT_TRUE(realm.sync().ok);
  realm.republish({{"engine.exe", 4000, 1}}, "1.0.1", kContentChunks);
  {
    const FailingRemovals refused("/data/old.pak");
    const SyncResult run = realm.sync();
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.files_removed, 0u);
    EXPECT_TRUE(exists(realm.client("data/old.pak")));
  }
  const SyncResult run = realm.sync();
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.files_removed, 1u);
  EXPECT_FALSE(exists(realm.client("data")));
}

// A full check trusts no stamp, also when it decides whether a file the release no longer lists
// is still as installed: one whose bytes changed under the same size and time stays, whether it
// was dropped or stands where the new release has a folder (which then cannot be made).
TEST(UpdateTest, AFullCheckHashesWhatItWouldRemove) {
  struct Case {
    const char* name;
    std::vector<FixtureFile> after;
  };
  const Case cases[] = {
      {"dropped", {{"engine.exe", 4000, 1}}},
      {"in the way of a folder", {{"engine.exe", 4000, 1}, {"data/x/a.pak", 9000, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Realm realm({{"engine.exe", 4000, 1}, {"data/x", 9000, 2}}, "1.0.0", kContentChunks);
    ASSERT_TRUE(realm.sync().ok);
    const std::string changed = realm.client("data/x");
    const auto written = fs::last_write_time(changed);
    std::string bytes = read_file(changed);
    bytes[4500] ^= 0x5A;
    write_file(changed, bytes);
    fs::last_write_time(changed, written);
    realm.republish(c.after, "1.0.1", kContentChunks);

    const SyncResult run = realm.sync(true);
    EXPECT_EQ(run.files_removed, 0u);
    ASSERT_TRUE(fs::is_regular_file(changed)) << run.error;
    EXPECT_EQ(read_file(changed), bytes) << "the player's bytes stay";
  }
}

}  // namespace
}  // namespace quor::test
