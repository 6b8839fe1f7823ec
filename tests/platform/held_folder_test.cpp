// Folders held open and the files in them, against real folders that another user could change
// under the launcher: names swapped for links, files replaced, pipes and links planted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using quor::test::TempDir;
using quor::test::write_file;

namespace quor::platform {
namespace {

std::string contents(const std::string& path) { return quor::test::read_file(path); }

bool is_gone(const std::string& path) { return !fs::exists(fs::symlink_status(path)); }

TEST(HeldFolderTest, AFileIsMadeAtItsSizeFilledAtOffsetsAndNeverThroughALink) {
  TempDir dir;
  fs::create_directory(dir / "staging");
  HeldFolder folder;
  ASSERT_TRUE(folder.open(dir / "staging"));
  write_file(dir / "staging/staged.bin", "old content that goes");
  FileIdentity staged;
  ASSERT_TRUE(folder.create_file("staged.bin", 10, staged));
  EXPECT_EQ(contents(dir / "staging/staged.bin"), std::string(10, '\0'));
  ASSERT_TRUE(folder.write_at("staged.bin", staged, 6, "WXYZ", 4));
  ASSERT_TRUE(folder.write_at("staged.bin", staged, 0, "ABC", 3));
  EXPECT_TRUE(folder.sync_file("staged.bin", staged));
  char back[16] = {};
  EXPECT_EQ(folder.read_at("staged.bin", staged, 4, back, sizeof back), 6);
  EXPECT_EQ(std::string(back, 6), std::string("\0\0WXYZ", 6)) << "short only at the end";
  ASSERT_TRUE(folder.resize_file("staged.bin", staged, 3));
  EXPECT_EQ(contents(dir / "staging/staged.bin"), "ABC");

  // A link planted at the name is replaced by the new file, and never written through.
  write_file(dir / "victim", "precious");
  fs::create_symlink(dir / "victim", dir / "staging/planted.bin");
  FileIdentity planted;
  EXPECT_FALSE(folder.identify_file("planted.bin", planted));
  ASSERT_TRUE(folder.create_file("planted.bin", 3, planted));
  EXPECT_FALSE(fs::is_symlink(dir / "staging/planted.bin"));
  EXPECT_EQ(contents(dir / "victim"), "precious");

  // Nothing else is a file to fill: a folder, a named pipe, a file with a second name.
  fs::create_directory(dir / "staging/folder");
  EXPECT_FALSE(folder.create_file("folder", 3, planted));
  ASSERT_EQ(::mkfifo((dir / "staging/pipe").c_str(), 0600), 0);
  EXPECT_FALSE(folder.identify_file("pipe", planted));
  fs::create_hard_link(dir / "victim", dir / "staging/second_name");
  EXPECT_FALSE(folder.identify_file("second_name", planted));
  EXPECT_FALSE(folder.identify_file("missing", planted));
}

// Another process puts a file of its own in place of a staging file: whatever the run does next
// by that name (fill, hash, sync, cut, install) finds out, and the other file is left as it is.
TEST(HeldFolderTest, AFileReplacedUnderItsNameIsNeverTakenForTheOneMade) {
  TempDir dir;
  fs::create_directory(dir / "staging");
  HeldFolder folder;
  ASSERT_TRUE(folder.open(dir / "staging"));
  FileIdentity made;
  ASSERT_TRUE(folder.create_file("a.tmp", 4, made));
  ASSERT_TRUE(folder.write_at("a.tmp", made, 0, "mine", 4));
  write_file(dir / "other", "theirs");
  fs::rename(dir / "other", dir / "staging/a.tmp");

  char byte = 0;
  EXPECT_FALSE(folder.write_at("a.tmp", made, 0, "x", 1));
  EXPECT_EQ(folder.read_at("a.tmp", made, 0, &byte, 1), -1);
  EXPECT_FALSE(folder.sync_file("a.tmp", made));
  EXPECT_FALSE(folder.resize_file("a.tmp", made, 1));
  HeldFile held;
  EXPECT_FALSE(held.open(folder, "a.tmp", made));
  EXPECT_EQ(contents(dir / "staging/a.tmp"), "theirs");

  FileIdentity theirs;
  ASSERT_TRUE(folder.identify_file("a.tmp", theirs));
  EXPECT_FALSE(theirs == made);
}

// The attack on a folder others may write: the staging folder checked, then swapped for a link
// to a folder of the player's. Everything the held folder does stays in the folder it opened.
TEST(HeldFolderTest, AFolderSwappedForALinkAfterItWasOpenedIsStillTheOneWorkedIn) {
  TempDir dir;
  fs::create_directories(dir / "client/.quor_staging");
  write_file(dir / "client/.quor_staging/left.tmp", "left over");
  fs::create_directories(dir / "home/proj/data");
  write_file(dir / "home/proj/data/notes.txt", "the player's own");
  write_file(dir / "home/proj/data/left.tmp", "also the player's");

  HeldFolder client;
  ASSERT_TRUE(client.open(dir / "client"));
  HeldFolder staging;
  ASSERT_TRUE(staging.open_inside(client, ".quor_staging", false));
  fs::rename(dir / "client/.quor_staging", dir / "client/moved");
  fs::create_directory_symlink(dir / "home/proj/data", dir / "client/.quor_staging");

  std::vector<FolderEntry> entries;
  ASSERT_TRUE(staging.list(entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "left.tmp");
  EXPECT_TRUE(staging.remove("left.tmp"));
  FileIdentity made;
  ASSERT_TRUE(staging.create_file("new.tmp", 2, made));
  EXPECT_TRUE(fs::exists(dir / "client/moved/new.tmp"));
  EXPECT_EQ(contents(dir / "home/proj/data/notes.txt"), "the player's own");
  EXPECT_EQ(contents(dir / "home/proj/data/left.tmp"), "also the player's");
  EXPECT_FALSE(fs::exists(dir / "home/proj/data/new.tmp"));

  // Removing the staging folder by its name now removes the link, never what it leads to.
  EXPECT_TRUE(client.remove(".quor_staging"));
  EXPECT_TRUE(is_gone(dir / "client/.quor_staging"));
  EXPECT_EQ(contents(dir / "home/proj/data/notes.txt"), "the player's own");
}

TEST(HeldFolderTest, FoldersInsideAreReachedLevelByLevelNeverThroughALink) {
  TempDir dir;
  fs::create_directories(dir / "client");
  fs::create_directories(dir / "elsewhere");
  HeldFolder client;
  ASSERT_TRUE(client.open(dir / "client"));

  HeldFolder made;
  ASSERT_TRUE(made.open_inside(client, "maps/high/detail", true));
  EXPECT_TRUE(fs::is_directory(dir / "client/maps/high/detail"));
  HeldFolder existing;
  EXPECT_TRUE(existing.open_inside(client, "maps/high", false));
  EXPECT_FALSE(existing.open_inside(client, "sound", false)) << "not made unless asked";
  EXPECT_FALSE(fs::exists(dir / "client/sound"));

  HeldFolder private_one;
  ASSERT_TRUE(private_one.open_inside(client, ".quor_staging", true, true));
  EXPECT_EQ(fs::status(dir / "client/.quor_staging").permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_TRUE(private_one.is_private_to_user());
  fs::permissions(dir / "client/maps", fs::perms::all);
  HeldFolder open_to_all;
  ASSERT_TRUE(open_to_all.open_inside(client, "maps", false));
  EXPECT_FALSE(open_to_all.is_private_to_user());

  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* relative;
    std::uint32_t error;
  };
  const std::vector<Case> cases = {
      {"a link as the last level",
       [&] { fs::create_directory_symlink(dir / "elsewhere", dir / "client/linked"); }, "linked",
       ENOTDIR},
      {"a link on the way",
       [&] { fs::create_directory_symlink(dir / "elsewhere", dir / "client/via"); }, "via/deeper",
       ENOTDIR},
      {"a file on the way", [&] { write_file(dir / "client/file", "x"); }, "file/deeper", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    HeldFolder folder;
    std::uint32_t error = 0;
    EXPECT_FALSE(folder.open_inside(client, c.relative, true, false, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere")) << "nothing was made through the link";
  }
}

TEST(HeldFolderTest, RemovalTakesWholeTreesAndLinksButNeverWhatTheyLeadTo) {
  TempDir dir;
  fs::create_directories(dir / "staging/old/deeper");
  write_file(dir / "staging/old/deeper/a.tmp", "a");
  write_file(dir / "outside/secret", "secret");
  fs::create_directory_symlink(dir / "outside", dir / "staging/old/folder_link");
  fs::create_symlink(dir / "outside/secret", dir / "staging/file_link");
  ASSERT_EQ(::mkfifo((dir / "staging/pipe").c_str(), 0600), 0);
  HeldFolder staging;
  ASSERT_TRUE(staging.open(dir / "staging"));

  std::vector<FolderEntry> entries;
  ASSERT_TRUE(staging.list(entries));
  EXPECT_EQ(entries.size(), 3u);
  for (const FolderEntry& entry : entries) {
    EXPECT_EQ(entry.kind, entry.name == "old" ? EntryKind::folder : EntryKind::other) << entry.name;
  }
  for (const char* name : {"old", "file_link", "pipe", "never_there"}) {
    EXPECT_TRUE(staging.remove(name)) << name;
  }
  EXPECT_TRUE(fs::is_empty(dir / "staging"));
  EXPECT_EQ(contents(dir / "outside/secret"), "secret");

  // An entry that stays (here: the removal refused) is reported, never taken for gone.
  write_file(dir / "staging/stuck.tmp", "stuck");
  testing::set_io_hook([](testing::IoOperation operation, const std::string&) {
    return operation == testing::IoOperation::remove ? EACCES : 0;
  });
  const bool removed = staging.remove("stuck.tmp");
  testing::set_io_hook({});
  EXPECT_FALSE(removed);
  EXPECT_TRUE(fs::exists(dir / "staging/stuck.tmp"));
}

// What a check reads of a folder others may write: only a plain file of the folder itself, never
// what a link leads to, never a pipe (without waiting for a writer), and the entry's own size and
// time where it looks without reading.
TEST(HeldFolderTest, FilesAreReadOnlyWhenTheyArePlainFilesOfTheFolderItself) {
  TempDir dir;
  fs::create_directories(dir / "client/maps");
  write_file(dir / "client/plain.bin", "the release's bytes");
  write_file(dir / "outside/secret", "not the launcher's");
  fs::create_symlink(dir / "outside/secret", dir / "client/file_link");
  fs::create_symlink("/proc/self/pagemap", dir / "client/endless_link");
  ASSERT_EQ(::mkfifo((dir / "client/pipe").c_str(), 0600), 0);
  HeldFolder client;
  ASSERT_TRUE(client.open(dir / "client"));

  FileReader reader;
  ASSERT_TRUE(reader.open(client, "plain.bin"));
  char bytes[64] = {};
  EXPECT_EQ(reader.read_at(4, bytes, sizeof bytes), 15);
  EXPECT_EQ(std::string(bytes, 15), "release's bytes");
  FileInfo opened;
  FileInfo looked_at;
  ASSERT_TRUE(reader.info(opened));
  ASSERT_TRUE(client.file_info("plain.bin", looked_at));
  EXPECT_TRUE(looked_at.is_regular);
  EXPECT_EQ(looked_at.size, 19u);
  EXPECT_EQ(opened.size, looked_at.size);
  EXPECT_EQ(opened.mtime, looked_at.mtime);

  const struct {
    const char* name;
    ReadFailure failure;
  } refused[] = {{"file_link", ReadFailure::not_plain},
                 {"endless_link", ReadFailure::not_plain},
                 {"pipe", ReadFailure::not_plain},
                 {"maps", ReadFailure::not_plain},
                 {"missing", ReadFailure::missing}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(reader.open(client, c.name));
    EXPECT_EQ(reader.failure(), c.failure);
    FileInfo info;
    EXPECT_EQ(client.file_info(c.name, info), c.failure != ReadFailure::missing);
    EXPECT_FALSE(info.is_regular) << "a link is described, never followed";
  }
  EXPECT_EQ(contents(dir / "outside/secret"), "not the launcher's");
}

// The access time of a file of this user's is kept, as a check promises; a file of another user
// (for whom Linux refuses that: EPERM) is read all the same.
TEST(HeldFolderTest, ReadsKeepTheAccessTimeOfTheUsersFilesAndReadOthersFilesAllTheSame) {
  TempDir dir;
  write_file(dir / "mine.bin", "mine");
  const struct timespec long_ago[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "mine.bin").c_str(), long_ago, 0), 0);
  HeldFolder folder;
  ASSERT_TRUE(folder.open(dir.path()));
  FileReader reader;
  char byte = 0;
  ASSERT_TRUE(reader.open(folder, "mine.bin"));
  EXPECT_EQ(reader.read_at(0, &byte, 1), 1);
  ASSERT_TRUE(reader.open(dir / "mine.bin"));
  EXPECT_EQ(reader.read_at(1, &byte, 1), 1);
  reader.close();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "mine.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);

  // A file of another user: root's /etc/passwd for anyone else; for root, a file of its own read
  // by a child that has become another user.
  const auto read_others = [] {
    HeldFolder etc;
    FileReader passwd;
    char first = 0;
    return etc.open("/etc") && passwd.open(etc, "passwd") && passwd.read_at(0, &first, 1) == 1;
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(read_others());
    return;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool nobody =
        ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0;
    ::_exit(!nobody ? 3 : read_others() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 3) << "could not become another user";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another user's file was not read";
}

// The file checked is the file moved: its name is looked at right before and right after.
TEST(HeldFileTest, MovesTheOpenFileAndRefusesOneReplacedMeanwhile) {
  TempDir dir;
  fs::create_directories(dir / "client/maps");
  fs::create_directories(dir / "staging");
  write_file(dir / "client/maps/castle.map", "old");
  HeldFolder client;
  HeldFolder maps;
  HeldFolder staging;
  ASSERT_TRUE(client.open(dir / "client"));
  ASSERT_TRUE(maps.open_inside(client, "maps", false));
  ASSERT_TRUE(staging.open(dir / "staging"));

  FileIdentity made;
  ASSERT_TRUE(staging.create_file("a.tmp", 3, made));
  ASSERT_TRUE(staging.write_at("a.tmp", made, 0, "new", 3));
  HeldFile held;
  ASSERT_TRUE(held.open(staging, "a.tmp", made));
  char bytes[3] = {};
  EXPECT_EQ(held.read_at(0, bytes, 3), 3);
  std::uint32_t error = 0;
  ASSERT_TRUE(held.move_to(maps, "castle.map", &error)) << error;
  FileInfo info;
  ASSERT_TRUE(held.info(info));
  EXPECT_EQ(info.size, 3u);
  EXPECT_EQ(contents(dir / "client/maps/castle.map"), "new");
  EXPECT_FALSE(fs::exists(dir / "staging/a.tmp"));

  ASSERT_TRUE(staging.create_file("b.tmp", 3, made));
  ASSERT_TRUE(held.open(staging, "b.tmp", made));
  write_file(dir / "swapped", "bad");
  fs::rename(dir / "swapped", dir / "staging/b.tmp");
  EXPECT_FALSE(held.move_to(maps, "castle.map", &error));
  EXPECT_EQ(error, static_cast<std::uint32_t>(ESTALE));
  EXPECT_EQ(contents(dir / "client/maps/castle.map"), "new") << "the target is untouched";
}

// A reader that publishes the bytes of the file it opened: any plain file counts, whatever other
// names it has (nothing is written through it); a link, a pipe or a folder never does, and a pipe
// is never waited on.
TEST(HeldFileTest, OpensAPlainFileAsItIsButNeverALinkAPipeOrAFolder) {
  TempDir dir;
  fs::create_directories(dir / "client/sub");
  write_file(dir / "client/plain.bin", "plain");
  write_file(dir / "victim", "precious");
  fs::create_hard_link(dir / "victim", dir / "client/second_name");
  fs::create_symlink(dir / "victim", dir / "client/link");
  ASSERT_EQ(::mkfifo((dir / "client/pipe").c_str(), 0600), 0);
  HeldFolder client;
  ASSERT_TRUE(client.open(dir / "client"));

  HeldFile held;
  ASSERT_TRUE(held.open_plain(client, "plain.bin"));
  FileInfo info;
  ASSERT_TRUE(held.info(info));
  EXPECT_EQ(info.size, 5u);
  // The file opened is the file read, whatever has its name meanwhile.
  write_file(dir / "other", "other bytes");
  fs::rename(dir / "other", dir / "client/plain.bin");
  char bytes[16] = {};
  EXPECT_EQ(held.read_at(0, bytes, sizeof bytes), 5);
  EXPECT_EQ(std::string(bytes, 5), "plain");
  EXPECT_TRUE(held.open_plain(client, "second_name"));
  for (const char* refused : {"link", "pipe", "sub", "missing"}) {
    EXPECT_FALSE(held.open_plain(client, refused)) << refused;
  }
}

// A move to a free name never replaces anything: whatever has the name -- a file, a folder, a
// link to a file elsewhere or to nothing -- stays as it was, and the file stays where it was.
TEST(HeldFileTest, AMoveToAFreeNameLeavesWhateverHasTheName) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& outside)> occupy;
  };
  const Case cases[] = {
      {"nothing", nullptr},
      {"a file", [](const std::string& path, const std::string&) { write_file(path, "theirs"); }},
      {"a folder", [](const std::string& path, const std::string&) { fs::create_directory(path); }},
      {"a link to a file elsewhere",
       [](const std::string& path, const std::string& outside) {
         fs::create_symlink(outside, path);
       }},
      {"a link to nothing",
       [](const std::string& path, const std::string&) { fs::create_symlink("nowhere", path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "client");
    fs::create_directories(dir / "staging");
    write_file(dir / "outside.ini", "elsewhere");
    const std::string target = dir / "client/setting.ini";
    if (c.occupy) c.occupy(target, dir / "outside.ini");
    const auto before = fs::symlink_status(target).type();
    HeldFolder client;
    HeldFolder staging;
    ASSERT_TRUE(client.open(dir / "client"));
    ASSERT_TRUE(staging.open(dir / "staging"));
    FileIdentity made;
    ASSERT_TRUE(staging.create_file("s.tmp", 3, made));
    ASSERT_TRUE(staging.write_at("s.tmp", made, 0, "new", 3));
    HeldFile held;
    ASSERT_TRUE(held.open(staging, "s.tmp", made));
    bool name_taken = true;
    std::uint32_t error = 0;
    const bool moved = held.move_to_free_name(client, "setting.ini", name_taken, &error);
    if (!c.occupy) {
      ASSERT_TRUE(moved) << error;
      EXPECT_FALSE(name_taken);
      EXPECT_EQ(contents(target), "new");
      EXPECT_TRUE(is_gone(dir / "staging/s.tmp"));
      continue;
    }
    EXPECT_FALSE(moved);
    EXPECT_TRUE(name_taken);
    EXPECT_EQ(error, static_cast<std::uint32_t>(EEXIST));
    EXPECT_EQ(fs::symlink_status(target).type(), before);
    if (fs::is_regular_file(fs::symlink_status(target))) {
      EXPECT_EQ(contents(target), "theirs");
    }
    EXPECT_EQ(contents(dir / "outside.ini"), "elsewhere");
    EXPECT_EQ(contents(dir / "staging/s.tmp"), "new");
    EXPECT_TRUE(held.remove());
  }
}

}  // namespace
}  // namespace quor::platform
