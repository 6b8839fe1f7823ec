// The --verify-self-test mode: its transcript line by line, on the right stream, and its exit
// codes. Runs against a realm go through the engine in this process, where the realm's settings
// are installed, so they do not depend on the release key this build was made with; the launcher
// binary is run as a process of its own only where no signed realm is needed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/json.h"
#include "quor/patch/sync.h"
#include "support/client_fixture.h"
#include "support/process_runner.h"
#include "support/realm_fixture.h"
#include "support/temp_dir.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;

const std::string kUsage = "Usage: Quor_Launcher --verify-self-test <base_url> <work_dir>\n";
// Nothing listens on port 1 of the loopback address: every connection is refused at once.
const std::string kDeadService = "http://127.0.0.1:1/patch";

struct Transcript {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// The self-test in this process, its two streams captured.
Transcript self_test_in_process(const std::string& base_url, const std::string& work_dir) {
  Transcript transcript;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  transcript.exit_code = patch::run_self_test(base_url, work_dir);
  transcript.err = ::testing::internal::GetCapturedStderr();
  transcript.out = ::testing::internal::GetCapturedStdout();
  return transcript;
}

ProcessOutput self_test_binary(const std::vector<std::string>& args,
                               const std::string& data_home) {
  std::vector<std::string> full{"--verify-self-test"};
  full.insert(full.end(), args.begin(), args.end());
  return run_process(QUOR_LAUNCHER_BINARY, full, {{"XDG_DATA_HOME", data_home}}, "", 120000);
}

// Compressed bytes of every distinct chunk the service lists: what an install downloads.
std::uint64_t distinct_chunk_bytes(const std::string& manifest_path) {
  std::map<std::string, std::uint64_t> sizes;
  const Json manifest = Json::parse(read_file(manifest_path));
  for (const Json& file : manifest["files"]) {
    for (const Json& chunk : file["chunks"]) sizes[chunk["sha256"]] = chunk["zst_size"];
  }
  std::uint64_t total = 0;
  for (const auto& entry : sizes) total += entry.second;
  return total;
}

class SelfTestModeTest : public ::testing::Test {
 protected:
  Realm realm{small_client()};
  const std::string work = realm.root() + "/work";  // one level, not there yet
};

TEST_F(SelfTestModeTest, InstallsThenTakesTheFastPathThenChecksThePathRule) {
  const Transcript result = self_test_in_process(realm.base_url(), work);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");

  // Every listed file was missing, the empty one included.
  const std::string installed = std::to_string(small_client().size());
  const std::string downloaded =
      std::to_string(distinct_chunk_bytes(realm.document("manifest_url")));
  const std::string pattern =
      std::regex_replace("[SELF-TEST] Sync #1 from " + realm.base_url() + " into " + work,
                         std::regex(R"([.\[\]])"), R"(\$&)") +
      "\n"
      R"(\[PASS 1\] files_updated=)" + installed + " dl_bytes=" + downloaded +
      R"( ms=[0-9.e+]+\n)"
      R"(\[PASS 2\] fast_path up_to_date=1 verified=7 dl_bytes=0 ms=[0-9.e+]+\n)"
      R"(\[PASS 3\] path_traversal_guard=OK\n)";
  EXPECT_TRUE(std::regex_match(result.out, std::regex(pattern))) << result.out;
  EXPECT_EQ(read_file(work + "/maps/castle.map"), read_file(realm.source("maps/castle.map")));
}

TEST_F(SelfTestModeTest, SecondRunIntoTheSameFolderFailsWithAnEmptyReason) {
  ASSERT_EQ(self_test_in_process(realm.base_url(), work).exit_code, 0);

  const Transcript again = self_test_in_process(realm.base_url(), work);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "[SELF-TEST] Sync #1 from " + realm.base_url() + " into " + work + "\n");
  EXPECT_EQ(again.err, "[SELF-TEST FAIL] Run 1 failed: \n");
}

// The binary itself, where no realm it must trust is involved.
TEST(SelfTestModeFailures, UnreachableServiceAndMissingArguments) {
  TempDir dir;
  const std::string work = dir / "work";
  const ProcessOutput unreachable = self_test_binary({kDeadService, work}, dir / "data");
  EXPECT_EQ(unreachable.exit_code, 1);
  EXPECT_EQ(unreachable.out, "[SELF-TEST] Sync #1 from " + kDeadService + " into " + work + "\n");
  EXPECT_EQ(unreachable.err.rfind("[SELF-TEST FAIL] Run 1 failed: Failed fetching release.json: ",
                                  0),
            0u)
      << unreachable.err;
  EXPECT_EQ(unreachable.err.back(), '\n');
  EXPECT_TRUE(fs::is_directory(work)) << "the work folder is made before the first run";
  EXPECT_TRUE(fs::is_empty(work));

  const ProcessOutput missing = self_test_binary({kDeadService}, dir / "data");
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.err, kUsage);
  EXPECT_EQ(missing.out, "");
}

}  // namespace
}  // namespace quor::test
