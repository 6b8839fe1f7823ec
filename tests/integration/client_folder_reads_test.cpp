// What a check, a run and the reuse of old bytes read in a client folder that other users may
// write to: nothing through a link, only plain files, and never more of a file than the release or
// the record of installed files says it holds. A listed path reached through a link is not the
// release's file; a link to /proc/self/pagemap or /dev/zero, a file grown to gigabytes, a link to
// a file of the player's elsewhere never make a run read there. A file that cannot be read is not
// a damaged file, and a check leaves every access time as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "quor/patch/sync.h"
#include "support/folder_state.h"
#include "support/realm_fixture.h"
#include "support/temp_dir.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using patch::CheckReport;
using patch::SyncResult;

const std::vector<std::string> kContentChunks = {"--chunking", "cdc", "--chunk-min", "2048",
                                                 "--chunk-avg", "8192", "--chunk-max", "32768"};
const std::vector<std::string> kFixedChunks = {"--chunking", "fixed", "--chunk-size", "65536"};

int chunk_requests(const Realm& realm) { return realm.nginx().request_count("/chunks/"); }

CheckReport check(const Realm& realm, bool full) {
  return patch::check_client(realm.client_dir(), realm.base_url(), full);
}

std::vector<std::string> damaged_lines(const CheckReport& report) {
  std::vector<std::string> lines;
  for (const patch::DamagedFile& file : report.damaged) {
    lines.push_back(file.kind + " " + file.path);
  }
  return lines;
}

// Every byte this process has read so far, from files and sockets alike (/proc/self/io, all
// threads together).
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "/proc/self/io gives no rchar";
  return 0;
}

void expect_client_is_release(const Realm& realm, const std::vector<FixtureFile>& files) {
  for (const FixtureFile& file : files) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(realm.client(file.path)))) << file.path;
    EXPECT_EQ(read_file(realm.client(file.path)), read_file(realm.source(file.path))) << file.path;
  }
}

// A file's content, or everything about a folder.
std::map<std::string, std::string> state_of(const std::string& path) {
  if (fs::is_directory(path)) return folder_state(path);
  return {{"content", read_file(path)}};
}

// The release's own bytes, only reached through a link: a listed file, a listed folder, a folder
// deeper down, and a folder linked to a copy inside the client folder itself. A check of either
// kind calls every file below the link missing, and a run replaces the link by the release's
// file or folder, leaving what the link led to as it was.
TEST(ClientFolderReads, AListedPathReachedThroughALinkIsMissingAndTheLinkIsReplaced) {
  const std::vector<FixtureFile> files = small_client();
  const struct {
    const char* linked;  // the path made a link to an identical copy
    bool copy_inside;    // the copy in the client folder itself, else outside it
    std::vector<std::string> missing;
  } cases[] = {
      {"readme.txt", false, {"missing readme.txt"}},
      {"maps", false, {"missing maps/castle.map", "missing maps/field.map"}},
      {"data/ui", false, {"missing data/ui/panel.dds"}},
      {"sound", true, {"missing sound/a.ogg", "missing sound/b.ogg"}},
  };
  Realm realm(files);
  TempDir outside("quor-outside");
  ASSERT_TRUE(realm.sync().ok);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.linked);
    const std::string copy = c.copy_inside ? realm.client("copy-of-" + std::string(c.linked))
                                           : outside / c.linked;
    fs::create_directories(fs::path(copy).parent_path());
    fs::rename(realm.client(c.linked), copy);
    if (fs::is_directory(copy)) {
      fs::create_directory_symlink(copy, realm.client(c.linked));
    } else {
      fs::create_symlink(copy, realm.client(c.linked));
    }
    const auto copy_before = state_of(copy);

    for (const bool full : {false, true}) {
      const CheckReport report = check(realm, full);
      ASSERT_TRUE(report.ok) << report.error;
      EXPECT_EQ(damaged_lines(report), c.missing) << (full ? "full check" : "fast check");
    }
    const SyncResult run = realm.sync();
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.files_updated, c.missing.size());
    EXPECT_FALSE(fs::is_symlink(realm.client(c.linked)));
    expect_client_is_release(realm, files);
    EXPECT_EQ(state_of(copy), copy_before);
    EXPECT_TRUE(realm.sync().up_to_date);
    fs::remove_all(copy);
  }
}

// An update of content-defined chunks cuts the old bytes of the files it rebuilds and of those
// the release drops; one of fixed chunks reads old files at the new chunks' offsets. Whatever
// another user put at those paths -- a link to a file without end, to an endless device, a plain
// file grown to gigabytes -- the update ends, having read no more than the files' sizes, and so
// does a check of what it would download.
TEST(ClientFolderReads, OldBytesAreReadNeitherThroughALinkNorPastTheirSize) {
  // 4 GiB of nothing, 8,000 times the file's size: reading it takes long, but not for ever.
  const auto make_huge = [](const std::string& path) {
    write_file(path, "");
    fs::resize_file(path, 4ull << 30);
  };
  const auto link_to = [](const std::string& target) {
    return [target](const std::string& path) { fs::create_symlink(target, path); };
  };
  const struct {
    const char* name;
    const std::vector<std::string>& chunking;
    const char* path;  // old/gone.bin is dropped by the update, data/pack.bin rebuilt
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"dropped file, link to pagemap", kContentChunks, "old/gone.bin",
       link_to("/proc/self/pagemap")},
      {"dropped file, link to /dev/zero", kContentChunks, "old/gone.bin", link_to("/dev/zero")},
      {"dropped file, 4 GiB", kContentChunks, "old/gone.bin", make_huge},
      {"rebuilt file, link to pagemap", kContentChunks, "data/pack.bin",
       link_to("/proc/self/pagemap")},
      {"rebuilt file, 4 GiB", kContentChunks, "data/pack.bin", make_huge},
      {"rebuilt file, fixed chunks, link to pagemap", kFixedChunks, "data/pack.bin",
       link_to("/proc/self/pagemap")},
      {"rebuilt file, fixed chunks, 4 GiB", kFixedChunks, "data/pack.bin", make_huge},
  };
  const std::vector<FixtureFile> before = {
      {"engine.exe", 40000, 1}, {"old/gone.bin", 300000, 2}, {"data/pack.bin", 400000, 3}};
  // The pack grows at its end: its old bytes are all still wanted, at the same offsets.
  const std::vector<FixtureFile> after = {{"engine.exe", 40000, 1}, {"data/pack.bin", 450000, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Realm realm(before, "1.0.0", c.chunking);
    ASSERT_TRUE(realm.sync().ok);
    realm.republish(after, "1.1.0", c.chunking);
    // Another user moves the player's folder aside and makes one of their own in its place.
    const std::string folder = fs::path(realm.client(c.path)).parent_path();
    fs::rename(folder, folder + ".moved");
    fs::create_directory(folder);
    c.plant(realm.client(c.path));

    const std::uint64_t read_before = bytes_read_so_far();
    const CheckReport checked = check(realm, false);
    const SyncResult run = realm.sync();
    const std::uint64_t read = bytes_read_so_far() - read_before;

    ASSERT_TRUE(checked.ok) << checked.error;
    ASSERT_TRUE(run.ok) << run.error;
    expect_client_is_release(realm, after);
    EXPECT_LT(read, 64u << 20) << "the release is 490 KB";
  }
}

// The old bytes of a file being rebuilt, reached through a link to a copy outside the client
// folder, are never reused: the update downloads what it downloads when the file is not there at
// all, with either way of cutting.
TEST(ClientFolderReads, OldBytesBehindALinkAreDownloadedAgain) {
  const std::vector<FixtureFile> before = {{"engine.exe", 40000, 1}, {"data/pack.bin", 400000, 3}};
  const std::vector<FixtureFile> after = {{"engine.exe", 40000, 1}, {"data/pack.bin", 450000, 3}};
  for (const auto* chunking : {&kContentChunks, &kFixedChunks}) {
    SCOPED_TRACE((*chunking)[1]);
    std::map<bool, int> requests;  // linked -> chunk requests of the update
    for (const bool linked : {false, true}) {
      Realm realm(before, "1.0.0", *chunking);
      TempDir outside("quor-outside");
      ASSERT_TRUE(realm.sync().ok);
      realm.republish(after, "1.1.0", *chunking);
      fs::rename(realm.client("data/pack.bin"), outside / "pack.bin");
      if (linked) fs::create_symlink(outside / "pack.bin", realm.client("data/pack.bin"));
      const int requests_before = chunk_requests(realm);
      const SyncResult run = realm.sync();
      ASSERT_TRUE(run.ok) << run.error;
      expect_client_is_release(realm, after);
      requests[linked] = chunk_requests(realm) - requests_before;
    }
    EXPECT_GT(requests[false], 1);
    EXPECT_EQ(requests[true], requests[false]);
  }
}

// The bound on what is read of an old file is the larger of its new listed size and the size it
// was installed with: a file that lost its first quarter is rebuilt from the old bytes behind its
// new size as well, downloading no more than the chunks around the cut.
TEST(ClientFolderReads, AFileThatShrankIsRebuiltFromAllItsOldBytes) {
  const std::vector<FixtureFile> before = {{"engine.exe", 40000, 1}, {"data/pack.bin", 400000, 3}};
  Realm realm(before, "1.0.0", kContentChunks);
  ASSERT_TRUE(realm.sync().ok);
  const std::string old_pack = read_file(realm.source("data/pack.bin"));
  write_file(realm.source("data/pack.bin"), old_pack.substr(100000));
  realm.republish_source("1.1.0", kContentChunks);
  const int requests_before = chunk_requests(realm);
  const SyncResult run = realm.sync();
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(read_file(realm.client("data/pack.bin")), read_file(realm.source("data/pack.bin")));
  EXPECT_LE(chunk_requests(realm) - requests_before, 2);
}

// A listed file this user may not read says nothing of its bytes: a check names it unreadable,
// neither damaged nor intact, and counts no download for it; a run ends before it downloads
// anything, saying which file and why, and changes nothing.
TEST(ClientFolderReads, AFileThatCannotBeReadIsNotCalledDamaged) {
  using platform::testing::IoOperation;
  const std::vector<FixtureFile> files = small_client();
  Realm realm(files);
  ASSERT_TRUE(realm.sync().ok);
  fs::remove(realm.client("readme.txt"));
  const std::string refused = realm.client("maps/castle.map");
  platform::testing::set_io_hook([refused](IoOperation operation, const std::string& path) {
    return operation == IoOperation::open_for_read && path == refused ? EACCES : 0;
  });
  const CheckReport report = check(realm, true);
  const std::string castle = read_file(refused);
  const int requests_before = chunk_requests(realm);
  const SyncResult run = realm.sync(true);
  platform::testing::set_io_hook({});

  ASSERT_TRUE(report.ok) << report.error;
  EXPECT_EQ(damaged_lines(report), std::vector<std::string>{"missing readme.txt"});
  ASSERT_EQ(report.unreadable.size(), 1u);
  EXPECT_EQ(report.unreadable[0].path, "maps/castle.map");
  EXPECT_EQ(report.unreadable[0].kind, "unreadable");
  EXPECT_EQ(report.unreadable[0].reason, "access denied");
  EXPECT_EQ(report.files_verified, files.size() - 2);
  EXPECT_EQ(report.download_chunks, 1u) << "readme.txt's one chunk, nothing of castle.map";

  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.error, "Cannot read a game file (access denied): maps/castle.map");
  EXPECT_EQ(chunk_requests(realm), requests_before);
  EXPECT_EQ(read_file(refused), castle);
  EXPECT_FALSE(fs::exists(realm.client("readme.txt"))) << "a run that ends changes nothing";
  EXPECT_FALSE(fs::exists(realm.client(".quor_staging")));
}

// The access time of a file given back as it was read: true when this file system records a read
// at all (not mounted noatime), since a read by the usual means changes it.
bool reads_change_access_times(const std::string& folder) {
  const std::string probe = folder + "/atime-probe";
  write_file(probe, "probe");
  const struct timespec old_times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
  ::utimensat(AT_FDCWD, probe.c_str(), old_times, 0);
  read_file(probe);
  struct stat st {};
  ::stat(probe.c_str(), &st);
  fs::remove(probe);
  return st.st_atim.tv_sec != 1000000000;
}

// A full check reads every listed file and leaves each access time as it was, as it leaves
// everything else of the folder.
TEST(ClientFolderReads, AFullCheckLeavesEveryAccessTimeAsItWas) {
  const std::vector<FixtureFile> files = small_client();
  Realm realm(files);
  ASSERT_TRUE(realm.sync().ok);
  if (!reads_change_access_times(realm.root())) {
    GTEST_SKIP() << "this file system records no access time on a read";
  }
  // Long ago, so that even a relatime mount records the next read.
  // (Folders are left out: listing them here, as the test does, is a read of them.)
  fs::remove(realm.client("readme.txt"));  // so that the check also finds something to fetch
  const struct timespec old_times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
  std::vector<std::string> client_files;
  for (const auto& entry : fs::recursive_directory_iterator(realm.client_dir())) {
    if (!entry.is_regular_file()) continue;
    client_files.push_back(entry.path());
    ASSERT_EQ(::utimensat(AT_FDCWD, entry.path().c_str(), old_times, 0), 0);
  }

  const CheckReport report = check(realm, true);

  ASSERT_TRUE(report.ok) << report.error;
  EXPECT_EQ(report.files_verified, files.size() - 1);
  EXPECT_GE(client_files.size(), files.size()) << "the listed files and the launcher's own";
  for (const std::string& path : client_files) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000) << path << " was read with its access time";
  }
}

}  // namespace
}  // namespace quor::test
