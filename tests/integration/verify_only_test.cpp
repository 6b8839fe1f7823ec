// --verify-only, the launcher as a player or an operator runs it: a check of the client folder
// against the release that changes nothing there -- not a byte, not a time, no lock file -- and
// says per file what is wrong and what a repair would download.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/background_process.h"
#include "support/folder_state.h"
#include "support/process_runner.h"
#include "support/client_fixture.h"
#include "support/realm_fixture.h"
#include "support/temp_dir.h"
#include "support/windows_launcher.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;

// The launcher as built, trusting the development key the realm is signed with, with a data
// folder and a client folder of its own.
class VerifyOnly : public ::testing::Test {
 protected:
  ProcessOutput launcher(const std::vector<std::string>& args) const {
    return run_process(QUOR_LAUNCHER_BINARY, args, {{"XDG_DATA_HOME", data}});
  }
  ProcessOutput verify_only(bool full = false) const {
    std::vector<std::string> args = {"--verify-only", realm.base_url(), client};
    if (full) args.push_back("--full");
    return launcher(args);
  }
  bool install(bool full = false) const {
    std::vector<std::string> args = {"--bench-verify", realm.base_url(), client};
    if (full) args.push_back("--full");
    return launcher(args).exit_code == 0;
  }
  std::string in_client(const std::string& rel) const { return client + "/" + rel; }

  DevKeyRealm realm{small_client()};
  TempDir folders{"quor-verify-only"};
  const std::string client = folders / "client";
  const std::string data = folders / "data";
};

std::string without_time(const std::string& text) {
  return std::regex_replace(text, std::regex("ms=[0-9.]+"), "ms=T");
}

std::string file_lines(const ProcessOutput& run) {
  return run.out.substr(0, run.out.find("[VERIFY_ONLY]"));
}

// An intact client, then one with a file missing, one cut short and one altered at its size:
// each is named with what is wrong, and the download a repair would make is the download the
// repair then makes. The folder is never touched.
TEST_F(VerifyOnly, NamesWhatIsDamagedAndWhatARepairWouldDownloadAndChangesNothing) {
  ASSERT_TRUE(install());
  auto before = folder_state(client);
  ProcessOutput intact = verify_only();
  EXPECT_EQ(intact.exit_code, 0) << intact.err;
  EXPECT_EQ(without_time(intact.out),
            "[VERIFY_ONLY] ok=1 intact=1 verified=7 damaged=0 download_chunks=0 "
            "download_bytes=0 ms=T err=\n");
  EXPECT_EQ(folder_state(client), before);

  fs::remove(in_client("maps/field.map"));
  fs::resize_file(in_client("maps/castle.map"), 1000);
  // engine.exe is critical (always hashed once its stamp no longer matches); readme.txt is not,
  // so only the full check hashes it.
  for (const char* path : {"engine.exe", "readme.txt"}) {
    std::string bytes = read_file(in_client(path));
    bytes[bytes.size() / 2] ^= 0x5a;
    write_file(in_client(path), bytes);
  }
  before = folder_state(client);
  const ProcessOutput quick = verify_only();
  EXPECT_EQ(quick.exit_code, 1);
  EXPECT_EQ(file_lines(quick),
            "content engine.exe\nsize maps/castle.map\nmissing maps/field.map\n");
  const ProcessOutput full = verify_only(true);
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_EQ(file_lines(full),
            "content engine.exe\nsize maps/castle.map\nmissing maps/field.map\n"
            "content readme.txt\n");
  EXPECT_NE(full.out.find("ok=1 intact=0 verified=3 damaged=4 "), std::string::npos) << full.out;
  EXPECT_EQ(folder_state(client), before) << "a check wrote in the client folder";

  std::smatch found;
  ASSERT_TRUE(std::regex_search(full.out, found, std::regex("download_bytes=([0-9]+)")));
  const std::uint64_t predicted = std::stoull(found[1]);
  const unsigned long long mark = realm.nginx().connection_mark();
  ASSERT_TRUE(install(true));
  EXPECT_EQ(realm.nginx().body_bytes_sent_between("/chunks/", mark), predicted)
      << "the repair downloaded other than the check said";
}

// Nothing a check does waits for the game or for a run that holds the client folder: it takes
// no lock there, and a game running from the folder does not keep it from saying what a repair
// would need. A service that cannot be reached is a failed check, with the run's message.
TEST_F(VerifyOnly, RunsBesideTheGameAndARunAndReportsAnUnreachableService) {
  ASSERT_TRUE(install());
  // Any long-running program will do as the game, from a folder of the client.
  fs::create_directories(in_client("bin"));
  fs::copy_file("/bin/sleep", in_client("bin/engine.exe"));
  fs::remove(in_client("readme.txt"));
  platform::FileLock held;
  ASSERT_EQ(held.acquire(in_client(".quor_lock"), 1000), platform::FileLock::Outcome::acquired);
  const auto before = folder_state(client);
  {
    BackgroundProcess game({in_client("bin/engine.exe"), "30"});
    const ProcessOutput checked = verify_only();
    EXPECT_EQ(checked.exit_code, 1) << checked.err;
    EXPECT_EQ(file_lines(checked), "missing readme.txt\n");
    EXPECT_NE(checked.out.find(" download_chunks=1 "), std::string::npos) << checked.out;
  }
  const ProcessOutput unreachable = launcher(
      {"--verify-only", "http://127.0.0.1:1/patch", client, "--full"});
  EXPECT_EQ(unreachable.exit_code, 1);
  EXPECT_EQ(without_time(unreachable.out),
            "[VERIFY_ONLY] ok=0 intact=0 verified=0 damaged=0 download_chunks=0 "
            "download_bytes=0 ms=T err=Failed fetching release.json: HTTP request failed "
            "(winerr=7)\n");
  EXPECT_EQ(folder_state(client), before);
}

TEST_F(VerifyOnly, WrongWordsGetTheUsageText) {
  const std::string usage =
      "Usage: Quor_Launcher --verify-only <base_url> <client_dir> [--full]\n";
  const std::vector<std::vector<std::string>> cases = {
      {"--verify-only"},
      {"--verify-only", realm.base_url()},
      {"--verify-only", realm.base_url(), client, "--fast"},
      {"--verify-only", realm.base_url(), client, "--full", "x"},
      {"--verify-only", realm.base_url(), ""},
  };
  for (const auto& args : cases) {
    const ProcessOutput run = launcher(args);
    EXPECT_EQ(run.exit_code, 2) << args.size();
    EXPECT_EQ(run.err, usage);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(fs::exists(client) && !fs::is_empty(client));
}

}  // namespace
}  // namespace quor::test
