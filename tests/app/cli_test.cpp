// The launcher binary's command line, run as a real process: dispatch, texts and exit codes.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quor/build_config.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using quor::test::file_exists;
using quor::test::ProcessOutput;
using quor::test::read_file;
using quor::test::run_process;
using quor::test::TempDir;
using quor::test::write_file;

namespace {

// The Linux edition's texts name the Linux program; the Windows edition's name Quor_Launcher.exe
// (windows_edition_test.cpp).
const std::string kApplyUsage =
    "Usage: Quor_Launcher --apply-update <pid> <staged_exe> <target_exe> [--no-relaunch]\n";
const std::string kSelfTestUsage =
    "Usage: Quor_Launcher --verify-self-test <base_url> <work_dir>\n";
const std::string kBenchUsage =
    "Usage: Quor_Launcher --bench-verify [<base_url> <client_dir>] [--full] "
    "[--limit-rate <KiB/s>]\n";
const std::string kUnknown =
    "Unknown CLI option. Supported: --bench-verify | --verify-self-test | --apply-update\n";
// Child processes get no display (run_process removes it), so the window path ends at once.
const std::string kNoWindow =
    "OSMARIND Launcher cannot open its window: No display: neither DISPLAY nor WAYLAND_DISPLAY "
    "is set\n";

// Nothing listens on port 1 of the loopback address: every connection is refused at once.
const std::string kDeadService = "http://127.0.0.1:1/patch";
const std::string kDeadServiceLine =
    "[BENCH_VERIFY] ok=0 up_to_date=0 verified=0 updated=0 ms=0.0 err=Failed fetching "
    "release.json";

// Every run gets a private data folder and home, so no test reads or writes the user's
// preferences or makes a game folder in the user's home.
class LauncherCliTest : public ::testing::Test {
 protected:
  ProcessOutput launch(const std::vector<std::string>& args) const {
    return run_process(QUOR_LAUNCHER_BINARY, args, env(), "", 60000);
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"XDG_DATA_HOME", dir_ / "data"}, {"HOME", dir_ / "home"}};
  }

  TempDir dir_;
};

TEST_F(LauncherCliTest, DispatchesByTheFirstWord) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  const Case cases[] = {
      // No option, or a first word that is no "--" option: the window path.
      {{}, 1, kNoWindow},
      {{"-x"}, 1, kNoWindow},
      {{"/x"}, 1, kNoWindow},
      {{"-"}, 1, kNoWindow},
      {{"file.txt", "--bench-verify"}, 1, kNoWindow},
      // Unknown "--" words, including the bare "--".
      {{"--"}, 2, kUnknown},
      {{"--foo"}, 2, kUnknown},
      {{"--bench-verify-now"}, 2, kUnknown},
      {{"--full"}, 2, kUnknown},
      // Wrong word counts, in any letter case of the option.
      {{"--apply-update"}, 2, kApplyUsage},
      {{"--apply-update", "1234", "staged"}, 2, kApplyUsage},
      {{"--APPLY-update", "1234", "staged"}, 2, kApplyUsage},
      {{"--verify-self-test"}, 2, kSelfTestUsage},
      {{"--Verify-Self-Test", "http://127.0.0.1:1"}, 2, kSelfTestUsage},
      {{"--bench-verify", "extra"}, 2, kBenchUsage},
      {{"--BENCH-VERIFY", "--fast"}, 2, kBenchUsage},
  };
  for (const auto& c : cases) {
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    const ProcessOutput result = launch(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code) << label;
    EXPECT_EQ(result.err, c.err) << label;
    EXPECT_EQ(result.out, "") << label;
  }
}

// --help and --version print to standard output and end with 0, in any letter case and whatever
// follows; they open no window (the runs have no display) and touch no folder.
TEST_F(LauncherCliTest, HelpAndVersionPrintTheirTextAndSucceed) {
  const ProcessOutput help = launch({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("OSMARIND Launcher " + std::string(quor::build::kLauncherVersion) + " keeps", 0), 0u)
      << help.out;
  // Every mode with its words, as the usage texts give them, under the Linux program's name.
  for (const std::string& usage : {kApplyUsage, kSelfTestUsage, kBenchUsage}) {
    const std::string form = "  " + usage.substr(std::string("Usage: ").size());
    EXPECT_NE(help.out.find(form), std::string::npos) << form << help.out;
  }
  for (const char* form : {"  Quor_Launcher\n", "  Quor_Launcher --verify-only <base_url> "
                                                 "<client_dir> [--full]\n",
                           "  Quor_Launcher --help\n", "  Quor_Launcher --version\n"}) {
    EXPECT_NE(help.out.find(form), std::string::npos) << form << help.out;
  }
  EXPECT_EQ(help.out.find(".exe"), std::string::npos) << "a Linux player starts no .exe";

  const std::string version = "Quor_Launcher " + std::string(quor::build::kLauncherVersion) + " (OSMARIND Launcher)\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"--VERSION"}, {"--Version", "--help"}}) {
    const ProcessOutput result = launch(args);
    EXPECT_EQ(result.exit_code, 0) << args[0];
    EXPECT_EQ(result.out, version) << args[0];
    EXPECT_EQ(result.err, "") << args[0];
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"--HELP"}, {"--help", "--version"}}) {
    const ProcessOutput result = launch(args);
    EXPECT_EQ(result.exit_code, 0) << args.size();
    EXPECT_EQ(result.out, help.out) << args.size();
  }
  // Options that only begin like them stay unknown; a single dash is no option at all.
  for (const char* word : {"--helpme", "--versions", "--h"}) {
    const ProcessOutput result = launch({word});
    EXPECT_EQ(result.exit_code, 2) << word;
    EXPECT_EQ(result.err, kUnknown) << word;
  }
  EXPECT_FALSE(file_exists(dir_ / "home/Games")) << "no game folder for a question";
  const ProcessOutput dash = launch({"-h"});
  EXPECT_EQ(dash.exit_code, 1) << "starts the window, as -x does";
  EXPECT_EQ(dash.err, kNoWindow);
}

TEST_F(LauncherCliTest, BenchAgainstADeadServiceReportsTheFailure) {
  const std::string client = dir_ / "client";
  fs::create_directories(client);
  const std::vector<std::vector<std::string>> forms = {
      {"--bench-verify", kDeadService, client},
      {"--BENCH-VERIFY", kDeadService, client, "--FULL"},
      {"--bench-verify", kDeadService, client, "--ignored", "more"},
      {"--bench-verify", kDeadService, client, "--limit-rate", "0"},
      {"--bench-verify", kDeadService, client, "--full", "--Limit-Rate", "100"},
      {"--bench-verify", kDeadService, client, "--limit-rate", "1099511627776", "--full"},
      {"--bench-verify", kDeadService, client, "--limit-rate", "100", "--ignored", "--bad"},
  };
  for (const auto& args : forms) {
    const ProcessOutput result = launch(args);
    EXPECT_EQ(result.exit_code, 1) << args[0] << " " << args.size();
    EXPECT_EQ(result.out.rfind(kDeadServiceLine, 0), 0u) << result.out;
    EXPECT_EQ(result.out.back(), '\n');
    EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << "one line only";
    EXPECT_EQ(result.err, "") << "no progress line when standard error is no terminal";
  }
  EXPECT_TRUE(fs::is_empty(client)) << "a failed release fetch touches nothing";
}

// A limit without a whole number of KiB/s after it is a usage error; nothing is fetched.
TEST_F(LauncherCliTest, BenchLimitRateWithoutAValidValueIsAUsageError) {
  const std::string client = dir_ / "client";
  const std::vector<std::vector<std::string>> tails = {
      {"--limit-rate"},          {"--limit-rate", "fast"},          {"--limit-rate", "-5"},
      {"--limit-rate", "1.5"},   {"--limit-rate", ""},              {"--limit-rate", "+5"},
      {"--limit-rate", "0x10"},  {"--limit-rate", "1099511627777"}, {"--full", "--limit-rate"},
      {"--limit-rate", "--full"}};
  for (const auto& tail : tails) {
    std::vector<std::string> args{"--bench-verify", kDeadService, client};
    args.insert(args.end(), tail.begin(), tail.end());
    const ProcessOutput result = launch(args);
    EXPECT_EQ(result.exit_code, 2) << tail.back();
    EXPECT_EQ(result.err, kBenchUsage) << tail.back();
    EXPECT_EQ(result.out, "") << tail.back();
  }
  EXPECT_FALSE(file_exists(client)) << "the run never started";
}

TEST_F(LauncherCliTest, BenchWithoutArgumentsUsesThePreferences) {
  // The preferences name the dead service, so the run fails fast without leaving the machine.
  fs::create_directories(dir_ / "data/Quor");
  write_file(dir_ / "data/Quor/launcher_config.json",
             "{\"patch_base_url\": \"" + kDeadService + "\"}");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--bench-verify"}, {"--bench-verify", "--full"}, {"--Bench-Verify", "--Full"}}) {
    const ProcessOutput result = launch(args);
    EXPECT_EQ(result.exit_code, 1) << args.size();
    EXPECT_EQ(result.out.rfind(kDeadServiceLine, 0), 0u) << result.out;
    EXPECT_EQ(result.err, "");
  }
}

// Another user's home among the system's folders (/dev/shm stands in for them) leaves no game
// folder; nor does an empty word. The engine would take an empty name for the root's files. Only
// root can give the test's home to another user.
TEST_F(LauncherCliTest, BenchWithoutAGameFolderSaysSoAndTouchesNothing) {
  char system_home[] = "/dev/shm/quor-cli-home-XXXXXX";
  ASSERT_NE(::mkdtemp(system_home), nullptr);
  const bool others_home = ::geteuid() == 0 && ::chown(system_home, 65534, 65534) == 0;
  fs::create_directories(dir_ / "data/Quor");
  write_file(dir_ / "data/Quor/launcher_config.json",
             "{\"patch_base_url\": \"" + kDeadService + "\"}");
  const std::vector<std::pair<std::string, std::string>> environment = {
      {"XDG_DATA_HOME", dir_ / "data"}, {"HOME", system_home}};
  const std::string line =
      "[BENCH_VERIFY] ok=0 up_to_date=0 verified=0 updated=0 ms=0.0 err=No folder for the game: "
      "choose one under Settings, Game Folder.\n";
  std::vector<std::vector<std::string>> runs = {{"--bench-verify", kDeadService, ""}};
  if (others_home) runs.insert(runs.end(), {{"--bench-verify"}, {"--bench-verify", "--full"}});
  for (const auto& args : runs) {
    const ProcessOutput result = run_process(QUOR_LAUNCHER_BINARY, args, environment, "", 60000);
    EXPECT_EQ(result.exit_code, 1) << args.size();
    EXPECT_EQ(result.out, line) << args.size();
    EXPECT_EQ(result.err, "");
  }
  EXPECT_TRUE(fs::is_empty(system_home)) << "a game folder was made among the system's";
  fs::remove_all(system_home);
  if (!others_home) GTEST_SKIP() << "another user's home needs root; the empty word was tried";
}

// Fedora Silverblue, Kinoite and Bazzite keep the homes under /var, behind /home: the player's home
// there takes the game. Only root may make a home under /var/lib for the test; it is removed
// afterwards. The run then fails at the dead service, past the game folder.
TEST_F(LauncherCliTest, BenchWithAHomeUnderVarMakesTheGameFolderThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a home under /var/lib needs root";
  char var_home[] = "/var/lib/quor-cli-home-XXXXXX";
  ASSERT_NE(::mkdtemp(var_home), nullptr);
  struct Remove {
    std::string path;
    ~Remove() { fs::remove_all(path); }
  } remove{var_home};
  fs::create_directory_symlink(var_home, dir_ / "home");  // as /home -> /var/home
  fs::create_directories(dir_ / "data/Quor");
  write_file(dir_ / "data/Quor/launcher_config.json",
             "{\"patch_base_url\": \"" + kDeadService + "\"}");
  const ProcessOutput result = run_process(
      QUOR_LAUNCHER_BINARY, {"--bench-verify"},
      {{"XDG_DATA_HOME", dir_ / "data"}, {"HOME", dir_ / "home"}}, "", 60000);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out.rfind(kDeadServiceLine, 0), 0u) << result.out;
  EXPECT_TRUE(fs::is_directory(std::string(var_home) + "/Games/OSMARIND"));
}

TEST_F(LauncherCliTest, RedirectedOutputLandsInTheFile) {
  const std::string client = dir_ / "client";
  fs::create_directories(client);
  const std::string out_file = dir_ / "out.txt";
  const std::string err_file = dir_ / "err.txt";
  const ProcessOutput result = run_process(
      "/bin/sh",
      {"-c", "\"$0\" --bench-verify \"$1\" \"$2\" > \"$3\"; echo $?; \"$0\" --foo 2> \"$4\"",
       QUOR_LAUNCHER_BINARY, kDeadService, client, out_file, err_file},
      env());
  EXPECT_EQ(result.out, "1\n");
  EXPECT_EQ(read_file(out_file).rfind(kDeadServiceLine, 0), 0u) << read_file(out_file);
  EXPECT_EQ(read_file(err_file), kUnknown);
}

TEST_F(LauncherCliTest, ApplyUpdateParsesItsArguments) {
  // The target is a script that leaves a mark in its folder when it is started.
  const std::string staged = dir_ / "staged";
  write_file(staged, "#!/bin/sh\ntouch started.txt\n");
  fs::permissions(staged, fs::perms(0755));
  const std::string target_dir = dir_ / "install";
  const std::string target = target_dir + "/launcher";
  const std::string mark = target_dir + "/started.txt";

  struct Case {
    std::vector<std::string> extra;  // words after the target
    bool relaunch;
  };
  const Case cases[] = {{{"--no-relaunch"}, false},
                        {{"--NO-RELAUNCH", "more"}, false},
                        {{"--relaunch-please"}, true}};
  for (const auto& c : cases) {
    fs::remove_all(target_dir);
    fs::create_directories(target_dir);
    write_file(target, "old");
    // A pid that is no number means "do not wait"; the swap must not hang on anything.
    std::vector<std::string> args{"--apply-update", "not-a-pid", staged, target};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ProcessOutput result = launch(args);
    EXPECT_EQ(result.exit_code, 0) << c.extra[0] << result.err;
    EXPECT_EQ(read_file(target), read_file(staged)) << c.extra[0];
    if (c.relaunch) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!file_exists(mark) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_TRUE(file_exists(mark)) << "the target was relaunched in its own folder";
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_FALSE(file_exists(mark)) << c.extra[0];
    }
  }
}

}  // namespace
