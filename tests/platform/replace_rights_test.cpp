// Whether a launcher may replace its own file, asked of the real file system for a player who is
// not root (a forked copy of the test as nobody, when the tests run as root), and which package
// keeps a file, by the record of the system's real dpkg.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/other_user.h"
#include "support/temp_dir.h"
#include "support/test_package.h"

namespace fs = std::filesystem;
using quor::test::TempDir;
using quor::test::write_file;

namespace quor::platform {
namespace {

// Who looks at the file: a player who is not root, or root itself (for the marks that stop even
// root).
enum class Asker { player, root };

// Asks can_replace_file(path) as `asker`; -1 when this machine cannot ask as the player.
int ask(Asker asker, const std::string& path) {
  if (asker == Asker::root || !test::can_run_as_other_user()) return can_replace_file(path);
  return test::run_as_other_user([&path] { return can_replace_file(path) ? 1 : 0; });
}

// Makes `path` the player's: nobody's when the tests run as root, already ours otherwise.
bool players(const std::string& path) {
  return !test::can_run_as_other_user() || test::give_to_other_user(path);
}

void set_mode(const std::string& path, unsigned mode) {
  fs::permissions(path, static_cast<fs::perms>(mode));
}

class ReplaceRights : public ::testing::Test {
 protected:
  // The folders below are reached by the player: the test's own folder is open to all.
  void SetUp() override { set_mode(root_.path(), 0755); }
  // Folders closed to writing are opened again, so that the test's folder can go.
  void TearDown() override {
    for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
      if (entry.is_directory() && !entry.is_symlink()) set_mode(entry.path(), 0755);
    }
  }

  // A folder `name` holding the launcher "Quor_Launcher", both at the given modes and the
  // player's when `players_*`.
  std::string launcher_in(const std::string& name, unsigned folder_mode, bool players_folder,
                          unsigned file_mode, bool players_file) {
    const std::string folder = root_ / name;
    const std::string file = folder + "/Quor_Launcher";
    write_file(file, "the launcher that runs now");
    set_mode(file, file_mode);
    set_mode(folder, folder_mode);
    if (players_file) {
      EXPECT_TRUE(players(file));
    }
    if (players_folder) {
      EXPECT_TRUE(players(folder));
    }
    return file;
  }

  TempDir root_{"quor-replace"};
};

TEST_F(ReplaceRights, APlayerReplacesOnlyAFileAndAFolderTheSystemLetsThemChange) {
  const bool other_user = test::can_run_as_other_user();
  struct Case {
    const char* name;
    std::function<std::string()> make;  // the path asked about; empty: not on this machine
    bool replaceable;
  };
  const Case cases[] = {
      {"the player's own folder and file",
       [&] { return launcher_in("own", 0755, true, 0755, true); }, true},
      // /usr/bin: root's folder, open to read and run. Even a file the player may write cannot
      // be replaced there: the copy is made beside it.
      {"the player's own file in a folder of root's the player may only read",
       [&] {
         // Without root the player's own folder stands in, closed to writing.
         return launcher_in("system", other_user ? 0755 : 0555, false, 0777, true);
       },
       false},
      {"a file the player may not write in a folder open to all",
       [&] { return launcher_in("open", 0777, !other_user, other_user ? 0755 : 0555, false); },
       false},
      // /tmp: anyone may make files there, but only a file's owner may replace it.
      {"another user's file, open to all, in a sticky folder open to all",
       [&] {
         return other_user ? launcher_in("sticky", 01777, false, 0777, false) : std::string();
       },
       false},
      {"the player's own file in a sticky folder open to all",
       [&] { return launcher_in("sticky-own", 01777, false, 0755, true); }, true},
      {"no such file", [&] { return launcher_in("none", 0755, true, 0755, true) + ".old"; },
       false},
      {"a folder of that name",
       [&] {
         const std::string folder = launcher_in("folder", 0755, true, 0755, true) + ".d";
         fs::create_directory(folder);
         EXPECT_TRUE(players(folder));
         return folder;
       },
       false},
      // The swap would put a file in the link's place and leave the running one as it was.
      {"a link to the player's own file",
       [&] {
         const std::string file = launcher_in("link", 0755, true, 0755, true);
         fs::create_symlink(file, file + "-link");
         return file + "-link";
       },
       false},
  };
  for (const Case& c : cases) {
    const std::string path = c.make();
    if (path.empty()) {
      std::printf("[  SKIPPED ] %s: files of another user need root\n", c.name);
      continue;
    }
    EXPECT_EQ(ask(Asker::player, path), c.replaceable ? 1 : 0) << c.name;
  }
}

TEST_F(ReplaceRights, MarksThatStopEvenRootStopTheReplace) {
  struct Case {
    const char* name;
    bool mark_folder;
    bool append_only;
  };
  const Case cases[] = {{"an immutable file", false, false},
                        {"an append-only file", false, true},
                        {"an immutable folder", true, false},
                        {"an append-only folder", true, true}};
  for (const Case& c : cases) {
    const std::string file = launcher_in(c.name, 0755, false, 0755, false);
    ASSERT_EQ(ask(Asker::root, file), 1) << c.name << ": replaceable before it is marked";
    const test::UnchangeableMark mark(c.mark_folder ? fs::path(file).parent_path().string() : file,
                                      c.append_only);
    if (!mark.set()) {
      std::printf("[  SKIPPED ] %s: this process or file system keeps no such mark\n", c.name);
      continue;
    }
    EXPECT_EQ(ask(Asker::root, file), 0) << c.name;
  }
}

// ---- Which package keeps a file ------------------------------------------------------------

class PackageFiles : public ::testing::Test {
 protected:
  // A dpkg record of its own under root_, as dpkg writes it: one list per package.
  void list(const std::string& list_name, const std::string& lines) {
    write_file(root_ / ("var/lib/dpkg/info/" + list_name), lines);
  }
  std::string file(const std::string& path) {
    write_file(root_.path() + path, "a file");
    return root_.path() + path;
  }

  TempDir root_{"quor-packages"};
  test::ScopedPackageRoot seam_{root_.path()};
};

TEST_F(PackageFiles, APackagesFileIsFoundByDpkgsRecordWhateverNameLeadsToIt) {
  list("quor-launcher.list", "/.\n/usr\n/usr/bin\n/usr/bin/Quor_Launcher\n");
  list("libquor1:amd64.list", "/usr/lib/x86_64-linux-gnu/libquor.so.1\n");
  // Before /usr was merged, packages named /bin; /bin leads to /usr/bin now.
  list("quor-tools.list", "/bin\n/bin/quor-tool\n");
  list("other.list", "/usr/bin/Quor_Launcher.old\n/usr/share/doc/other\n");
  list("backup.list", "/opt/quor/Quor_Launcher.old\n/opt/quor/Quor_Launcher.d/\n");
  fs::create_directories(root_ / "usr/bin");
  fs::create_symlink("usr/bin", root_ / "bin");
  const std::string launcher = file("/usr/bin/Quor_Launcher");
  const std::string library = file("/usr/lib/x86_64-linux-gnu/libquor.so.1");
  const std::string tool = file("/usr/bin/quor-tool");
  const std::string copy = file("/home/player/bin/Quor_Launcher");
  const std::string renamed = file("/usr/bin/Quor_Launcher.new");
  fs::create_symlink("../../../usr/bin/Quor_Launcher", root_ / "home/player/bin/link");

  struct Case {
    const char* name;
    std::string path;
    std::string package;
  };
  const Case cases[] = {
      {"a file its list names", launcher, "quor-launcher"},
      {"a list of one architecture (package:arch.list)", library, "libquor1"},
      {"a file its list names under the other spelling of a merged /usr", tool, "quor-tools"},
      {"the file reached through a link of the player's", root_ / "home/player/bin/link",
       "quor-launcher"},
      {"a copy of the packaged file elsewhere", copy, ""},
      {"a file whose name only begins like a listed one", renamed, ""},
      {"a file only a longer listed name begins with", file("/opt/quor/Quor_Launcher"), ""},
      {"a file no list names", file("/usr/local/bin/Quor_Launcher"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(package_owning_file(c.path), c.package) << c.name;
}

TEST_F(PackageFiles, NoRecordNoPackage) {
  EXPECT_EQ(package_owning_file(file("/usr/bin/Quor_Launcher")), "");
  // A list that cannot be read is passed over; the others still count.
  fs::create_directories(root_ / "var/lib/dpkg/info/broken.list");
  list("quor-launcher.list", "/usr/bin/Quor_Launcher");  // no line feed at the end
  EXPECT_EQ(package_owning_file(root_ / "usr/bin/Quor_Launcher"), "quor-launcher");
}

TEST_F(PackageFiles, ThePackageTheSystemsDpkgInstalled) {
  std::string why;
  if (!test::install_test_package(root_.path(), "quor-launcher",
                                  {{"/usr/bin/Quor_Launcher", "the packaged launcher"}}, why)) {
    GTEST_SKIP() << why;
  }
  EXPECT_EQ(package_owning_file(root_ / "usr/bin/Quor_Launcher"), "quor-launcher");
  EXPECT_EQ(package_owning_file(file("/usr/bin/unpackaged")), "");
}

TEST(PackageFilesOfThisSystem, DpkgsOwnProgramIsItsPackages) {
  if (!fs::exists("/var/lib/dpkg/info/dpkg.list") || !fs::exists("/usr/bin/dpkg")) {
    GTEST_SKIP() << "this system has no dpkg";
  }
  EXPECT_EQ(package_owning_file("/usr/bin/dpkg"), "dpkg");
  TempDir home("quor-unpackaged");
  write_file(home / "dpkg", "not dpkg's");
  EXPECT_EQ(package_owning_file(home / "dpkg"), "");
}

}  // namespace
}  // namespace quor::platform
