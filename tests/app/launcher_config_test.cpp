// The launcher preferences file: the client folder rule, tolerance of damaged files, exact bytes.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/launcher_config.h"
#include "patch/release/service_settings.h"
#include "support/forked_run.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using quor::test::file_exists;
using quor::test::read_file;
using quor::test::TempDir;
using quor::test::write_file;

namespace quor::app {
namespace {

patch::ServiceSettings settings_with_host(const std::string& host) {
  patch::ServiceSettings settings = patch::service_settings();
  settings.primary_service_host = host;
  return settings;
}

void restore_variable(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

std::optional<std::string> saved_variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// Every test gets its own data folder and home, and a known primary host for the default
// addresses.
class LauncherConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_xdg_ = saved_variable("XDG_DATA_HOME");
    saved_home_ = saved_variable("HOME");
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("HOME", home_.c_str(), 1);
    fs::create_directories(root_ / "data");
    fs::create_directories(launcher_dir_);
  }
  void TearDown() override {
    restore_variable("XDG_DATA_HOME", saved_xdg_);
    restore_variable("HOME", saved_home_);
  }
  std::string config_file() const { return root_ / "data/Quor/launcher_config.json"; }
  // A client folder; with the game in it unless told otherwise.
  std::string client(const std::string& name, bool with_engine = true) const {
    const std::string dir = root_ / name;
    fs::create_directories(dir);
    if (with_engine) write_file(dir + "/engine.exe", "MZ");
    return dir;
  }

  TempDir root_;
  const std::string launcher_dir_ = root_ / "launcher";
  const std::string home_ = root_ / "home";
  // Where a first install goes when nothing else names a folder.
  const std::string default_game_ = home_ + "/Games/OSMARIND";
  patch::testing::ScopedServiceSettings settings_{settings_with_host("realm.test")};

 private:
  std::optional<std::string> saved_xdg_;
  std::optional<std::string> saved_home_;
};

TEST_F(LauncherConfigTest, PathsLiveInTheDataFolder) {
  EXPECT_EQ(get_data_dir(), root_ / "data/Quor");
  EXPECT_EQ(get_config_path(), config_file());
  EXPECT_TRUE(fs::is_directory(root_ / "data/Quor"));
}

TEST_F(LauncherConfigTest, MissingFileGivesTheDefaults) {
  const LauncherConfig config = load_launcher_config(launcher_dir_);
  EXPECT_EQ(config.client_dir, default_game_);
  EXPECT_TRUE(fs::is_directory(default_game_)) << "made, with its parents, for the first install";
  EXPECT_EQ(config.download_limit_kib, 0u) << "no limit";
  EXPECT_EQ(config.patch_base_url, "https://realm.test/patch");
  EXPECT_EQ(config.status_url, "https://realm.test/api/status");
  EXPECT_EQ(config.installed_version, "");
  EXPECT_EQ(config.last_seen_changelog, "");
  EXPECT_EQ(config.dismissed_launcher_notice, "");
  EXPECT_TRUE(config.auto_patch);
  EXPECT_FALSE(config.close_on_launch);
  EXPECT_FALSE(file_exists(config_file())) << "loading never writes";
}

TEST_F(LauncherConfigTest, TheClientFolderIsTheLaunchersGameThenTheChoiceThenTheDefault) {
  const std::string game = client("game");
  const std::string engine_folder = client("engine_folder", false);
  fs::create_directory(engine_folder + "/engine.exe");  // a folder of that name counts too
  const std::string empty = client("empty", false);
  // A folder reached through a link into the system's own folders is one of them.
  fs::create_symlink("/usr/share", root_ / "shared");
  struct Case {
    const char* name;
    bool engine_beside_launcher;
    std::string client_dir_member;  // JSON text of the member's value
    std::string expected;
  };
  const Case cases[] = {
      {"launcher beside a game wins", true, "\"" + game + "\"", launcher_dir_},
      {"folder with the game", false, "\"" + game + "\"", game},
      {"engine.exe as a folder", false, "\"" + engine_folder + "\"", engine_folder},
      // The player chose it and the first install has not filled it yet.
      {"chosen folder still empty", false, "\"" + empty + "\"", empty},
      {"chosen folder not made yet", false, "\"" + (root_ / "later") + "\"", root_ / "later"},
      // What an installed launcher of an earlier version saved: its own folder.
      {"system folder without the game", false, "\"/usr/bin\"", default_game_},
      {"system folder behind a link", false, "\"" + (root_ / "shared/games") + "\"",
       default_game_},
      {"relative name", false, "\"game\"", default_game_},
      {"empty string", false, "\"\"", default_game_},
      {"number", false, "42", default_game_},
      {"null", false, "null", default_game_},
  };
  for (const auto& c : cases) {
    fs::remove(launcher_dir_ + "/engine.exe");
    if (c.engine_beside_launcher) write_file(launcher_dir_ + "/engine.exe", "MZ");
    // The member after client_dir shows that a wrong-typed client_dir is skipped, not fatal.
    write_file(config_file(),
               "{\"client_dir\": " + c.client_dir_member + ", \"installed_version\": \"9\"}");
    const LauncherConfig config = load_launcher_config(launcher_dir_);
    EXPECT_EQ(config.client_dir, c.expected) << c.name;
    EXPECT_EQ(config.installed_version, "9") << c.name;
  }
}

TEST_F(LauncherConfigTest, ALauncherBesideAGameInAFolderItMayNotUseLooksElsewhere) {
  // A game beside a launcher in one of the system's folders (here /dev, whose shm folder anyone
  // may write, standing in for an installed launcher's /usr/bin), reached through a link: even
  // root never installs the game there.
  char shared[] = "/dev/shm/quor-system-XXXXXX";
  ASSERT_NE(::mkdtemp(shared), nullptr);
  write_file(std::string(shared) + "/engine.exe", "MZ");
  fs::create_symlink(shared, root_ / "system_link");
  EXPECT_EQ(load_launcher_config(root_ / "system_link").client_dir, default_game_);
  fs::remove_all(shared);

  // Root may write into any folder; for anyone else a game in a folder closed to them is not
  // theirs to repair.
  if (::geteuid() != 0) {
    const std::string closed = client("closed");
    fs::permissions(closed, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(load_launcher_config(closed).client_dir, default_game_);
    fs::permissions(closed, fs::perms::owner_all);
  }
}

// /dev/shm, which anyone may write, stands in for the system's folders: should the rule break, the
// game folder is made there and the test removes it. A home there counts as the player's only when
// the player owns it: only root can give the test's to another user.
TEST_F(LauncherConfigTest, AHomeThatLeadsIntoTheSystemsFoldersGivesNoGameFolderAndMakesNothing) {
  char system_place[] = "/dev/shm/quor-home-XXXXXX";
  ASSERT_NE(::mkdtemp(system_place), nullptr);
  struct Case {
    const char* name;
    std::string home;
  };
  fs::create_directories(home_);
  fs::create_symlink(system_place, home_ + "/Games");
  std::vector<Case> cases = {{"a link planted as ~/Games", home_}};
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(system_place, 65534, 65534), 0);
    cases.push_back({"another user's home among the system's folders", system_place});
  }
  for (const Case& c : cases) {
    setenv("HOME", c.home.c_str(), 1);
    // A folder the player once chose in a system folder is passed over as well.
    write_file(config_file(), R"({"client_dir": "/usr/share/games", "installed_version": "9"})");
    const LauncherConfig config = load_launcher_config(launcher_dir_);
    EXPECT_EQ(config.client_dir, "") << c.name;
    EXPECT_EQ(config.installed_version, "9") << c.name;
    EXPECT_TRUE(fs::is_empty(system_place)) << c.name << ": a folder was made in the system's";
  }
  fs::remove_all(system_place);
}

// A process of an account without a home: no entry in the password database, and no HOME or one
// that names no folder from the root (it would follow the working folder).
TEST_F(LauncherConfigTest, AnAccountWithoutAHomeHasNoGameFolder) {
  constexpr uid_t kNoAccount = 54321;
  if (::geteuid() != 0 || ::getpwuid(kNoAccount) != nullptr) {
    GTEST_SKIP() << "needs root and a user id without an account";
  }
  const char* const homes[] = {nullptr, "", "home/player"};
  for (const char* home : homes) {
    const int outcome = test::run_forked(
        [this, home] {
          if (home == nullptr) {
            unsetenv("HOME");
          } else {
            setenv("HOME", home, 1);
          }
          if (::setgid(kNoAccount) != 0 || ::setuid(kNoAccount) != 0) return 2;
          return load_launcher_config(launcher_dir_).client_dir.empty() ? 0 : 1;
        },
        std::chrono::seconds(60));
    EXPECT_EQ(outcome, 0) << (home == nullptr ? "(unset)" : home)
                          << ": 1, a game folder was named; 2, the account could not be taken";
  }
}

TEST_F(LauncherConfigTest, TheDownloadLimitIsAWholeNumberOfKibPerSecond) {
  struct Case {
    const char* member;  // JSON text of the member's value
    std::uint64_t limit;
    bool read_on;  // the load went on to the members after it
  };
  const Case cases[] = {
      {"0", 0, true},
      {"2048", 2048, true},
      {"18446744073709551615", 18446744073709551615u, true},
      // The library would wrap a negative number and cut a fraction; a text is no number.
      {"-1", 0, false},
      {"1.5", 0, false},
      {"1e3", 0, false},
      {"true", 0, false},
      {"\"2048\"", 0, false},
      {"null", 0, false},
  };
  for (const Case& c : cases) {
    // Read last of all: a bad limit keeps what came before it.
    write_file(config_file(), std::string("{\"download_limit_kib\": ") + c.member +
                                  ", \"close_on_launch\": true}");
    const LauncherConfig config = load_launcher_config(launcher_dir_);
    EXPECT_EQ(config.download_limit_kib, c.limit) << c.member;
    EXPECT_TRUE(config.close_on_launch) << c.member;
  }
}

// The release channel: a channel's name loads as it is; anything else -- another type, a name no
// address can carry -- is live, and the load goes on to every other member.
TEST_F(LauncherConfigTest, TheChannelIsAChannelsNameOrLive) {
  struct Case {
    std::string member;  // JSON text of "channel"
    std::string channel;
  };
  const std::vector<Case> cases = {
      {"\"staging\"", "staging"},
      {"\"pts-2\"", "pts-2"},
      {"\"live\"", "live"},
      {"\"" + std::string(32, 'z') + "\"", std::string(32, 'z')},
      {"\"" + std::string(33, 'z') + "\"", "live"},
      {"\"\"", "live"},
      {"\"Staging\"", "live"},
      {"\"../../etc\"", "live"},
      {"\"staging/\"", "live"},
      {"\"st\\u0000ging\"", "live"},
      {"\"stag\u00e9\"", "live"},
      {"5", "live"},
      {"true", "live"},
      {"null", "live"},
      {"[\"staging\"]", "live"},
  };
  for (const Case& c : cases) {
    // First in the file: the members after it are read whatever it holds.
    write_file(config_file(), "{\"channel\": " + c.member + ", \"close_on_launch\": true}");
    const LauncherConfig config = load_launcher_config(launcher_dir_);
    EXPECT_EQ(config.channel, c.channel) << c.member;
    EXPECT_TRUE(config.close_on_launch) << c.member;
  }
  write_file(config_file(), "{\"close_on_launch\": true}");
  EXPECT_EQ(load_launcher_config(launcher_dir_).channel, "live") << "no member";
  // A member of the wrong type elsewhere stops the other members, never the channel.
  write_file(config_file(), "{\"auto_patch\": 1, \"channel\": \"staging\"}");
  EXPECT_EQ(load_launcher_config(launcher_dir_).channel, "staging");
}

TEST_F(LauncherConfigTest, LoadStopsAtTheFirstMemberOfTheWrongType) {
  struct Case {
    const char* name;
    std::string text;
    std::string patch_base_url;
    std::string status_url;
    bool auto_patch;
    bool close_on_launch;
  };
  const std::string default_patch = "https://realm.test/patch";
  const std::string default_status = "https://realm.test/api/status";
  const Case cases[] = {
      {"string where a boolean belongs",
       R"({"patch_base_url": "http://mirror/patch", "auto_patch": "yes", "close_on_launch": true})",
       "http://mirror/patch", default_status, true, false},
      {"number where a boolean belongs", R"({"auto_patch": 0, "close_on_launch": true})",
       default_patch, default_status, true, false},
      {"number where a string belongs",
       R"({"patch_base_url": "http://a", "status_url": 7, "auto_patch": false})", "http://a",
       default_status, true, false},
      {"all members well typed",
       R"({"close_on_launch": true, "auto_patch": false, "status_url": "", "extra": [1],
           "patch_base_url": "http://b"})",
       "http://b", "", false, true},
  };
  for (const auto& c : cases) {
    write_file(config_file(), c.text);
    const LauncherConfig config = load_launcher_config(launcher_dir_);
    EXPECT_EQ(config.patch_base_url, c.patch_base_url) << c.name;
    EXPECT_EQ(config.status_url, c.status_url) << c.name;
    EXPECT_EQ(config.auto_patch, c.auto_patch) << c.name;
    EXPECT_EQ(config.close_on_launch, c.close_on_launch) << c.name;
  }
}

TEST_F(LauncherConfigTest, DamagedFilesGiveTheDefaults) {
  const char* const texts[] = {
      "[1, 2, 3]",
      "\"just a string\"",
      "not json at all",
      "",
      "{\"patch_base_url\": \"http://x\"",  // cut short: nothing of it is taken
      "{\"patch_base_url\": \"\xff\xfe\"}",  // not UTF-8
  };
  for (const char* text : texts) {
    write_file(config_file(), text);
    const LauncherConfig config = load_launcher_config(launcher_dir_);
    EXPECT_EQ(config.client_dir, default_game_) << text;
    EXPECT_EQ(config.patch_base_url, "https://realm.test/patch") << text;
    EXPECT_TRUE(config.auto_patch) << text;
    EXPECT_EQ(read_file(config_file()), text) << "a damaged file is not rewritten";
  }
}

TEST_F(LauncherConfigTest, SaveWritesEveryMemberInKeyOrderForThePlayerAlone) {
  LauncherConfig config;
  config.client_dir = "C:\\Games\\Dravelin";
  save_launcher_config(config);
  EXPECT_EQ(read_file(config_file()),
            "{\n"
            "  \"auto_patch\": true,\n"
            "  \"channel\": \"live\",\n"
            "  \"client_dir\": \"C:\\\\Games\\\\Dravelin\",\n"
            "  \"close_on_launch\": false,\n"
            "  \"dismissed_launcher_notice\": \"\",\n"
            "  \"download_limit_kib\": 0,\n"
            "  \"installed_version\": \"\",\n"
            "  \"last_seen_changelog\": \"\",\n"
            "  \"patch_base_url\": \"https://realm.test/patch\",\n"
            "  \"status_url\": \"https://realm.test/api/status\"\n"
            "}");
  EXPECT_FALSE(file_exists(config_file() + ".tmp"));
  EXPECT_EQ(fs::status(config_file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LauncherConfigTest, SavesAreRepeatableAndLoadBack) {
  const std::string game = client("Spiel \xc3\xa9t\xc3\xa9");
  LauncherConfig config;
  config.client_dir = game;
  config.patch_base_url = "http://127.0.0.1:8080/patch";
  config.status_url = "";
  config.installed_version = "2.1.8 \"beta\"";
  config.last_seen_changelog = "2.1.7";
  config.dismissed_launcher_notice = "2.1.9 «Frost»";
  config.auto_patch = false;
  config.close_on_launch = true;
  config.download_limit_kib = 18446744073709551615u;
  config.channel = "pts-2";
  save_launcher_config(config);
  const std::string first = read_file(config_file());
  save_launcher_config(config);
  EXPECT_EQ(read_file(config_file()), first);
  EXPECT_NE(first.find("Spiel \xc3\xa9t\xc3\xa9"), std::string::npos) << "raw UTF-8, not escapes";

  const LauncherConfig loaded = load_launcher_config(launcher_dir_);
  EXPECT_EQ(loaded.client_dir, game);
  EXPECT_EQ(loaded.patch_base_url, config.patch_base_url);
  EXPECT_EQ(loaded.status_url, "");
  EXPECT_EQ(loaded.installed_version, config.installed_version);
  EXPECT_EQ(loaded.last_seen_changelog, "2.1.7");
  EXPECT_EQ(loaded.dismissed_launcher_notice, "2.1.9 «Frost»");
  EXPECT_FALSE(loaded.auto_patch);
  EXPECT_TRUE(loaded.close_on_launch);
  EXPECT_EQ(loaded.download_limit_kib, config.download_limit_kib);
  EXPECT_EQ(loaded.channel, "pts-2");
}

TEST_F(LauncherConfigTest, InvalidUtf8ThrowsAndLeavesTheFileUntouched) {
  LauncherConfig config;
  config.client_dir = launcher_dir_;
  save_launcher_config(config);
  const std::string before = read_file(config_file());

  config.installed_version = "\xff\xfe";
  EXPECT_ANY_THROW(save_launcher_config(config));
  EXPECT_EQ(read_file(config_file()), before);
  EXPECT_FALSE(file_exists(config_file() + ".tmp"));
}

}  // namespace
}  // namespace quor::app
