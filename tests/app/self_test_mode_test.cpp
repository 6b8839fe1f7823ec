// The --verify-self-test mode of the launcher binary, run as a real process: its transcript line
// by line, on the right stream, and its exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/client_fixture.h"
#include "support/dev_key_realm.h"
#include "support/process_runner.h"
#include "support/realm_fixture.h"
#include "support/temp_dir.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;

const std::string kUsage = "Usage: Quor_Launcher.exe --verify-self-test <base_url> <work_dir>\n";
// Nothing listens on port 1 of the loopback address: every connection is refused at once.
const std::string kDeadService = "http://127.0.0.1:1/patch";

ProcessOutput self_test(const std::vector<std::string>& args, const std::string& data_home) {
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
  void SetUp() override {
    if (!launcher_trusts_dev_key()) {
      GTEST_SKIP() << "the launcher binary was built with another release key; a process of its "
                      "own cannot be given the test key";
    }
    const std::vector<FixtureFile> files = small_client();
    make_client(realm.path("source"), files);
    listed = files.size();
    realm.publish(realm.path("source"), "1.0.0");
  }

  DevKeyRealm realm;
  std::size_t listed = 0;
};

TEST_F(SelfTestModeTest, InstallsThenTakesTheFastPathThenChecksThePathRule) {
  const std::string work = realm.path("work");  // one level, not there yet
  const ProcessOutput result = self_test({realm.base_url(), work}, realm.data_home());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");

  // Every listed file was missing, the empty one included.
  const std::string installed = std::to_string(listed);
  const std::string downloaded = std::to_string(distinct_chunk_bytes(realm.service("manifest.json")));
  const std::string pattern =
      std::regex_replace("[SELF-TEST] Sync #1 from " + realm.base_url() + " into " + work,
                         std::regex(R"([.\[\]])"), R"(\$&)") +
      "\n"
      R"(\[PASS 1\] files_updated=)" + installed + " dl_bytes=" + downloaded +
      R"( ms=[0-9.e+]+\n)"
      R"(\[PASS 2\] fast_path up_to_date=1 verified=7 dl_bytes=0 ms=[0-9.e+]+\n)"
      R"(\[PASS 3\] path_traversal_guard=OK\n)";
  EXPECT_TRUE(std::regex_match(result.out, std::regex(pattern))) << result.out;
  EXPECT_EQ(read_file(work + "/maps/castle.map"), read_file(realm.path("source/maps/castle.map")));
}

TEST_F(SelfTestModeTest, SecondRunIntoTheSameFolderFailsWithAnEmptyReason) {
  const std::string work = realm.path("work");
  ASSERT_EQ(self_test({realm.base_url(), work}, realm.data_home()).exit_code, 0);

  const ProcessOutput again = self_test({realm.base_url(), work}, realm.data_home());
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "[SELF-TEST] Sync #1 from " + realm.base_url() + " into " + work + "\n");
  EXPECT_EQ(again.err, "[SELF-TEST FAIL] Run 1 failed: \n");
}

// These need no realm the binary trusts.
TEST(SelfTestModeFailures, UnreachableServiceAndMissingArguments) {
  TempDir dir;
  const std::string work = dir / "work";
  const ProcessOutput unreachable = self_test({kDeadService, work}, dir / "data");
  EXPECT_EQ(unreachable.exit_code, 1);
  EXPECT_EQ(unreachable.out, "[SELF-TEST] Sync #1 from " + kDeadService + " into " + work + "\n");
  EXPECT_EQ(unreachable.err.rfind("[SELF-TEST FAIL] Run 1 failed: Failed fetching release.json: ",
                                  0),
            0u)
      << unreachable.err;
  EXPECT_EQ(unreachable.err.back(), '\n');
  EXPECT_TRUE(fs::is_directory(work)) << "the work folder is made before the first run";
  EXPECT_TRUE(fs::is_empty(work));

  const ProcessOutput missing = self_test({kDeadService}, dir / "data");
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.err, kUsage);
  EXPECT_EQ(missing.out, "");
}

}  // namespace
}  // namespace quor::test
