// Starting the game and watching its first seconds, with real processes: the native stand-in
// game, scripts that stand in for Wine, and Debian's Wine with small Windows programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "game/executable_kind.h"
#include "game/game_launch.h"
#include "patch/client_running.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using quor::test::file_exists;
using quor::test::read_file;
using quor::test::TempDir;
using quor::test::write_file;

namespace quor::game {
namespace {

const std::string kDllText =
    "Game exited early (0xC0000135) \u2014 please install Microsoft VC++ x86 Redistributable.";
const std::string kWine32Text =
    "Wine cannot start the game: its 32-bit support is missing or cannot run on this computer. "
    "Install it as root: dpkg --add-architecture i386 && apt-get update && apt-get install "
    "wine32:i386";
const std::string kWineMissingText =
    "Wine is needed to start the game: engine.exe is a Windows program. Install it (as root: "
    "apt-get install wine), or name Wine's program in the WINE environment variable.";

std::string code_text(const char* hex) {
  return std::string("Game exited early (code ") + hex +
         ") \u2014 click Verify & Repair or check logs.";
}

std::map<std::string, std::string> key_values(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

// Sets an environment variable for one test and puts the old value back afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    had_ = std::getenv(name) != nullptr;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

class GameLaunchTest : public ::testing::Test {
 protected:
  GameLaunchTest() { fs::create_directories(client_); }

  // The native stand-in as engine.exe, told how to end.
  void install_stand_in(const std::string& settings) {
    // As an install leaves it: the published bytes, without execute permission.
    write_file(client_ + "/engine.exe", read_file(QUOR_DEMO_GAME_BINARY));
    write_file(client_ + "/demo_game.ini", "window=0\n" + settings);
  }
  void install_windows_program(const std::string& name) {
    const std::string source = std::string(QUOR_PE_STAND_IN_DIR) + "/" + name + ".exe";
    ASSERT_TRUE(file_exists(source))
        << source << " was not built: install Debian's mingw-w64 cross compilers";
    fs::copy_file(source, client_ + "/engine.exe", fs::copy_options::overwrite_existing);
  }
  // A shell script standing in for Wine: records how it was started, then runs `body`.
  std::string fake_wine(const std::string& body) {
    const std::string path = root_ / "fake-wine";
    write_file(path, "#!/bin/sh\n"
                     "{ echo \"cwd=$(pwd)\"; echo \"args=$*\"; echo \"argc=$#\";"
                     " echo \"WINEDEBUG=$WINEDEBUG\"; echo \"WINEDLLOVERRIDES=$WINEDLLOVERRIDES\";"
                     " echo \"__COMPAT_LAYER=$__COMPAT_LAYER\"; } > " +
                         (root_ / "wine-run") + "\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  GameLaunchResult start(bool dxvk = false) {
    return start_game({client_, dxvk, root_ / "game_output.log"});
  }
  // Starts the game and watches it as the launcher does; the text the player would see.
  std::string start_and_watch(bool dxvk = false) {
    GameLaunchResult launch = start(dxvk);
    if (!launch.toast.empty()) return "not started: " + launch.toast;
    return watch_game(launch.game, stop_);
  }

  TempDir root_;
  const std::string client_ = root_ / "client";
  std::atomic<bool> stop_{false};
};

TEST_F(GameLaunchTest, EarlyExitsOfANativeGame) {
  struct Case {
    const char* settings;
    std::string text;
  };
  const Case cases[] = {
      {"exit_code=1\nexit_after_ms=1000\n", code_text("0x00000001")},
      {"exit_code=0\nexit_after_ms=1000\n", ""},
      {"exit_code=3\nexit_after_ms=0\n", code_text("0x00000003")},
      // A signal reports 128 plus its number, as shells do.
      {"signal=9\nexit_after_ms=500\n", code_text("0x00000089")},
      {"signal=15\nexit_after_ms=500\n", code_text("0x0000008F")},
      // Only a game under Wine hands a Windows code over as its low byte.
      {"exit_code=53\nexit_after_ms=0\n", code_text("0x00000035")},
      // Still running after five seconds: no longer watched, nothing to say.
      {"exit_code=1\nexit_after_ms=6000\n", ""},
  };
  for (const Case& c : cases) {
    fs::remove(client_ + "/engine.exe");
    install_stand_in(c.settings);
    EXPECT_EQ(start_and_watch(), c.text) << c.settings;
  }
}

TEST_F(GameLaunchTest, TheGameRunsInTheClientFolderInItsOwnSessionWithNothingOfOurs) {
  install_stand_in("exit_after_ms=0\n");
  // A descriptor of ours that a careless start would hand down.
  const int ours = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(ours, 3);
  // Relative, as a preference may hold it: the game must still be found after the move.
  const fs::path before = fs::current_path();
  fs::current_path(root_.path());
  GameLaunchResult launch = start_game({"client", false, root_ / "game_output.log"});
  fs::current_path(before);
  ::close(ours);
  ASSERT_EQ(launch.toast, "");
  EXPECT_FALSE(launch.game.under_wine);
  EXPECT_EQ(watch_game(launch.game, stop_), "");
  const auto log = key_values(read_file(client_ + "/demo_game.log"));
  EXPECT_EQ(log.at("cwd"), fs::canonical(client_).string());
  EXPECT_EQ(log.at("compat_layer"), "RunAsInvoker");
  EXPECT_EQ(log.at("session_leader"), "1");
  EXPECT_EQ(log.at("descriptors"), "0,1,2");
  EXPECT_EQ(fs::status(root_ / "game_output.log").permissions(), fs::perms(0600))
      << "what the game prints is the player's alone";
}

TEST_F(GameLaunchTest, WhatStopsALaunchBeforeTheGameRuns) {
  // No engine.exe: a toast, and the renderer switch is not touched.
  write_file(client_ + "/d3d9.dll", "someone's d3d9");
  GameLaunchResult missing = start(false);
  EXPECT_EQ(missing.toast, "Game executable not found in client folder.");
  EXPECT_TRUE(file_exists(client_ + "/d3d9.dll"));

  // Native programs the system refuses: its error code. (One without execute permission is
  // made executable first: files arrive from the patch service without modes.)
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* toast;
  };
  const Case cases[] = {
      {"a folder", [&] { fs::create_directory(client_ + "/engine.exe"); },
       "Launch failed (winerr=13)"},
      {"no program at all", [&] { write_file(client_ + "/engine.exe", "just text\n"); },
       "Launch failed (winerr=8)"},
  };
  for (const Case& c : cases) {
    fs::remove_all(client_ + "/engine.exe");
    c.make();
    EXPECT_EQ(start(false).toast, c.toast) << c.name;
  }
  EXPECT_FALSE(file_exists(client_ + "/d3d9.dll")) << "the switch runs before the start";
}

// engine.exe as a link, as another user who may write the client folder could plant it: PLAY
// neither makes its target executable nor runs it, wherever it points.
TEST_F(GameLaunchTest, ALinkNamedEngineExeIsNoGame) {
  const std::string marker = root_ / "ran";
  write_file(root_ / "outside/notes.sh", "#!/bin/sh\necho ran > '" + marker + "'\n");
  fs::permissions(root_ / "outside/notes.sh", fs::perms(0600));
  write_file(client_ + "/bin/game", read_file(QUOR_DEMO_GAME_BINARY));
  fs::permissions(client_ + "/bin/game", fs::perms(0600));
  write_file(client_ + "/demo_game.ini", "window=0\nexit_after_ms=0\n");
  write_file(client_ + "/d3d9.dll", "someone's d3d9");
  struct Case {
    const char* name;
    std::string target;
  };
  const Case cases[] = {
      {"a private file outside the folder", "../outside/notes.sh"},
      {"a program inside the folder", "bin/game"},
      {"nothing", "missing.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(client_ + "/engine.exe");
    fs::create_symlink(c.target, client_ + "/engine.exe");
    GameLaunchResult launch = start(false);
    EXPECT_EQ(launch.toast, "Game executable not found in client folder.");
    if (launch.toast.empty()) watch_game(launch.game, stop_);  // to its end, as a failure shows
    EXPECT_EQ(fs::status(root_ / "outside/notes.sh").permissions(), fs::perms(0600));
    EXPECT_EQ(fs::status(client_ + "/bin/game").permissions(), fs::perms(0600));
    EXPECT_TRUE(file_exists(client_ + "/d3d9.dll")) << "the renderer switch is not touched";
  }
  EXPECT_FALSE(file_exists(marker)) << "the script ran";
  EXPECT_FALSE(file_exists(client_ + "/demo_game.log")) << "the program ran";
}

TEST_F(GameLaunchTest, WatchEndsAtOnceWhenTheLauncherShutsDown) {
  install_stand_in("exit_code=1\nexit_after_ms=3000\n");
  GameLaunchResult launch = start();
  ASSERT_EQ(launch.toast, "");
  stop_ = true;
  EXPECT_EQ(watch_game(launch.game, stop_), "");
}

TEST(ExecutableKindTest, TellsWindowsProgramsFromOthers) {
  TempDir dir;
  const auto pe = [](std::uint16_t machine) {
    std::string bytes(0x100, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    bytes[0x3C] = static_cast<char>(0x80);
    bytes.replace(0x80, 4, std::string("PE\0\0", 4));
    bytes[0x84] = static_cast<char>(machine & 0xFF);
    bytes[0x85] = static_cast<char>(machine >> 8);
    return bytes;
  };
  std::string far_header = pe(0x14C);
  far_header[0x3E] = 0x7F;  // the PE header's offset points far beyond the file
  struct Case {
    const char* name;
    std::string bytes;
    ExecutableKind kind;
  };
  const Case cases[] = {
      {"i386", pe(0x14C), ExecutableKind::windows_x86},
      {"amd64", pe(0x8664), ExecutableKind::windows_x64},
      {"arm64", pe(0xAA64), ExecutableKind::windows_other},
      {"dos only", std::string("MZ") + std::string(0x40, '\0'), ExecutableKind::windows_other},
      {"offset beyond the file", far_header, ExecutableKind::windows_other},
      {"elf", "\x7f" "ELF\x02\x01\x01", ExecutableKind::native},
      {"script", "#!/bin/sh\n", ExecutableKind::native},
      {"empty", "", ExecutableKind::native},
      {"one byte", "M", ExecutableKind::native},
  };
  for (const Case& c : cases) {
    write_file(dir / "engine.exe", c.bytes);
    EXPECT_EQ(executable_kind(dir / "engine.exe"), c.kind) << c.name;
  }
  EXPECT_EQ(executable_kind(dir / "missing.exe"), ExecutableKind::native);
  EXPECT_EQ(executable_kind(QUOR_DEMO_GAME_BINARY), ExecutableKind::native);
}

// ---- Under Wine, with a stand-in for Wine -------------------------------------------------------

TEST_F(GameLaunchTest, AWindowsGameRunsUnderWineWithItsSettings) {
  install_windows_program("clean_exit_x86");
  const ScopedVariable wine("WINE", fake_wine("exit 0"));
  for (const bool dxvk : {true, false}) {
    EXPECT_EQ(start_and_watch(dxvk), "");
    const auto run = key_values(read_file(root_ / "wine-run"));
    EXPECT_EQ(run.at("cwd"), fs::canonical(client_).string());
    EXPECT_EQ(run.at("argc"), "1");
    EXPECT_EQ(run.at("args"), fs::canonical(client_).string() + "/engine.exe");
    EXPECT_EQ(run.at("WINEDEBUG"), "-all");
    EXPECT_EQ(run.at("__COMPAT_LAYER"), "RunAsInvoker");
    EXPECT_EQ(run.at("WINEDLLOVERRIDES"), dxvk ? "d3d9=n,b" : "") << "dxvk " << dxvk;
  }
}

TEST_F(GameLaunchTest, WhatWineEndsWithIsExplained) {
  install_windows_program("clean_exit_x86");
  struct Case {
    const char* name;
    const char* body;
    std::string text;
  };
  const Case cases[] = {
      // Debian's wrapper when the 32-bit loader is installed but the system cannot run it.
      {"loader not executable",
       "echo '/usr/bin/wine: 44: exec: /usr/lib/wine/wine: Exec format error' >&2; exit 126",
       kWine32Text},
      // Debian's wrapper without wine32, when Wine's debugging output is left on.
      {"wine32 missing", "echo 'it looks like wine32 is missing, you should install it.' >&2; exit 1",
       kWine32Text},
      // The 64-bit loader handed a 32-bit program it cannot run.
      {"64-bit loader only",
       "echo 'Application could not be started, or no application associated with the specified "
       "file.'; echo 'ShellExecuteEx failed: Internal error.'; exit 1",
       kWine32Text},
      {"dll not found", "sleep 1; exit 53", kDllText},
      {"game's own failure", "exit 1", code_text("0x00000001")},
      {"clean", "exit 0", ""},
  };
  for (const Case& c : cases) {
    const ScopedVariable wine("WINE", fake_wine(c.body));
    EXPECT_EQ(start_and_watch(), c.text) << c.name;
  }
}

// A 32-bit game starts under Wine only once Wine was seen to run a 32-bit program of its own: a
// Wine without its 32-bit part may "start" the game and end at once without a word, so the answer
// comes from Wine before the start, not from how the game ended.
TEST_F(GameLaunchTest, AThirtyTwoBitGameStartsOnlyUnderAWineThatRunsThirtyTwoBitPrograms) {
  struct Case {
    const char* name;
    const char* program;    // the stand-in installed as engine.exe
    const char* answer;     // what the stand-in Wine prints when asked to run cmd.exe
    bool confirmed_before;  // this launcher saw Wine run a 32-bit program already
    std::string outcome;    // what the player sees
    const char* calls;      // the programs Wine was asked to run, in order
    bool confirmed_after;
  };
  const Case cases[] = {
      {"64-bit Wine with its 32-bit side", "clean_exit_x86",
       "echo quor-arch=AMD64; printf 7331019", false, "", "cmd.exe engine.exe ", true},
      {"a prefix made for 32-bit Windows", "clean_exit_x86", "echo quor-arch=x86", false, "",
       "cmd.exe engine.exe ", true},
      {"64-bit Wine without its 32-bit side", "clean_exit_x86",
       "echo quor-arch=AMD64; echo \"Can't recognize 'C:\\windows\\syswow64\\cmd.exe /c set /a "
       "7331*1000+19'\"",
       false,
       "not started: " + kWine32Text, "cmd.exe ", false},
      {"a Wine that says nothing at all: the start goes ahead", "clean_exit_x86", "exit 1", false,
       "", "cmd.exe engine.exe ", false},
      {"asked once already", "clean_exit_x86", "echo quor-arch=AMD64", true, "", "engine.exe ",
       true},
      {"a 64-bit game needs no asking", "clean_exit_x64", "echo quor-arch=AMD64", false, "",
       "engine.exe ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install_windows_program(c.program);
    fs::remove(root_ / "calls");
    const ScopedVariable wine(
        "WINE", fake_wine("printf '%s ' \"$(basename \"$1\")\" >> '" + (root_ / "calls") +
                          "'\nif [ \"$1\" = cmd.exe ]; then " + c.answer + "; exit 0; fi\nexit 0"));
    GameLaunchRequest request{client_, false, root_ / "game_output.log"};
    request.wine32_confirmed = c.confirmed_before;
    GameLaunchResult launch = start_game(request);
    const std::string outcome =
        launch.toast.empty() ? watch_game(launch.game, stop_) : "not started: " + launch.toast;
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(read_file(root_ / "calls"), c.calls);
    EXPECT_EQ(launch.wine32_confirmed, c.confirmed_after);
  }
}

// WINE may name Wine's program relative to the launcher's working folder. It is that program that
// runs, not one of the same name in the client folder the game starts in.
TEST_F(GameLaunchTest, ARelativeWineIsTheProgramItNamesWhereTheLauncherRuns) {
  install_windows_program("clean_exit_x86");
  fake_wine("exit 0");
  for (const bool decoy : {false, true}) {
    SCOPED_TRACE(decoy ? "a program of that name in the client folder" : "none in the client folder");
    fs::remove(root_ / "wine-run");
    fs::remove(client_ + "/fake-wine");
    if (decoy) {
      write_file(client_ + "/fake-wine", "#!/bin/sh\necho ran > '" + (root_ / "decoy-ran") + "'\n");
      fs::permissions(client_ + "/fake-wine", fs::perms::owner_all);
    }
    const ScopedVariable wine("WINE", "./fake-wine");
    const fs::path before = fs::current_path();
    fs::current_path(root_.path());
    GameLaunchResult launch = start();
    fs::current_path(before);
    EXPECT_EQ(launch.toast, "");
    if (launch.toast.empty()) {
      EXPECT_EQ(watch_game(launch.game, stop_), "");
    }
    EXPECT_TRUE(file_exists(root_ / "wine-run")) << "the program WINE names ran";
    EXPECT_FALSE(file_exists(root_ / "decoy-ran"));
  }
}

TEST_F(GameLaunchTest, NoWineMeansAToastThatSaysSo) {
  install_windows_program("clean_exit_x64");
  const ScopedVariable path("PATH", root_ / "empty-path");
  {
    const ScopedVariable unset_wine("WINE", "");
    EXPECT_EQ(start_and_watch(), "not started: " + kWineMissingText);
  }
  const ScopedVariable missing_wine("WINE", root_ / "no-such-wine");
  EXPECT_EQ(start_and_watch(), "not started: " + kWineMissingText);
}

// ---- Under Debian's Wine ---------------------------------------------------------------------------

// One Wine prefix for every test of the build: creating one takes seconds, longer than the watch.
class RealWineTest : public GameLaunchTest {
 protected:
  void SetUp() override {
    if (platform::find_program("wine").empty()) {
      FAIL() << "Wine is not installed (Debian: apt-get install wine wine64)";
    }
    prefix_ = std::make_unique<ScopedVariable>("WINEPREFIX", QUOR_WINE_PREFIX);
    debug_ = std::make_unique<ScopedVariable>("WINEDEBUG", "-all");
    const int lock = ::open((std::string(QUOR_WINE_PREFIX) + ".lock").c_str(),
                            O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ::flock(lock, LOCK_EX);
    if (!file_exists(std::string(QUOR_WINE_PREFIX) + "/system.reg")) {
      EXPECT_EQ(std::system("wine wineboot --init >/dev/null 2>&1; wineserver -w"), 0);
    }
    // A running server saves each start a second or two of the five the watch allows.
    // (It ends 30 s after its last client; one that already runs makes this a no-op.)
    (void)std::system("wineserver -p30 </dev/null >/dev/null 2>&1");
    ::flock(lock, LOCK_UN);
    ::close(lock);
  }

  std::unique_ptr<ScopedVariable> prefix_;
  std::unique_ptr<ScopedVariable> debug_;
};

TEST_F(RealWineTest, ExitCodesOfAWindowsProgram) {
  install_windows_program("dll_missing_x64");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(start_and_watch(), kDllText) << read_file(root_ / "game_output.log");
  std::printf("[ WINE     ] start to exit of a Windows program that ends at once: %.0f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                  .count());
  install_windows_program("clean_exit_x64");
  EXPECT_EQ(start_and_watch(), "") << read_file(root_ / "game_output.log");
}

// Whether this machine's Wine runs 32-bit programs is found out by running one (a stand-in that
// ends with code 42), not from which files are installed: some 64-bit Wines try, fail inside and
// end with code 0. The launcher must come to the same answer before it starts a 32-bit game.
TEST_F(RealWineTest, AThirtyTwoBitGameStartsExactlyWhenThisWineRunsThirtyTwoBitPrograms) {
  const std::string probe = std::string(QUOR_PE_STAND_IN_DIR) + "/code42_x86.exe";
  ASSERT_TRUE(file_exists(probe)) << probe << " was not built: install Debian's mingw-w64";
  const test::ProcessOutput direct =
      test::run_process("/usr/bin/env", {"wine", probe},
                        {{"WINEPREFIX", QUOR_WINE_PREFIX}, {"WINEDEBUG", "-all"}});
  const bool runs_32_bit = direct.exit_code == 42;
  std::printf("[ WINE     ] this Wine %s 32-bit programs (the stand-in ended with %d)\n",
              runs_32_bit ? "runs" : "does not run", direct.exit_code);
  install_windows_program("clean_exit_x86");
  EXPECT_EQ(start_and_watch(), runs_32_bit ? "" : "not started: " + kWine32Text)
      << read_file(root_ / "game_output.log");
}

TEST_F(RealWineTest, TheGuardSeesTheGameRunningUnderWine) {
  install_windows_program("clean_exit_x64");
  GameLaunchResult launch = start();
  ASSERT_EQ(launch.toast, "");
  bool seen = false;
  for (int i = 0; i < 40 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = patch::is_client_running(client_);
  }
  EXPECT_TRUE(seen) << "a sync must not replace the files of a game Wine runs";
  EXPECT_EQ(watch_game(launch.game, stop_), "");
}

}  // namespace
}  // namespace quor::game
