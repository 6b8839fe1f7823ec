// The Windows edition's Quor_Launcher.exe under 64-bit Wine updating through deltas from the
// previous release, against nginx on loopback: changed files rebuilt from their deltas alone, a
// delta that is gone leaving its file to its chunks, and a link in the old file's place never
// mapped through.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"
#include "support/windows_launcher.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPack = "data/pack.pak";
constexpr const char* kScript = "scripts/quest.lua";

class WindowsDeltaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(windows_data_dir());
    ASSERT_EQ(install().exit_code, 0);
    std::string pack = read_file(realm.source(kPack));
    old_pack = pack;
    pack = pack.substr(0, 100000) + std::string(3000, 'N') + pack.substr(100000);
    write_file(realm.source(kPack), pack);
    std::string script = read_file(realm.source(kScript));
    script.replace(20000, 100, std::string(100, 'S'));
    write_file(realm.source(kScript), script);
    realm.republish_source("1.0.1");
  }

  ProcessOutput install() {
    return run_windows_launcher({"--bench-verify", realm.base_url(), windows_path(client)});
  }

  // The address of the delta the served manifest offers for `path`.
  std::string delta_url(const std::string& path) const {
    const Json release = Json::parse(read_file(realm.service("release.json")));
    const Json manifest =
        Json::parse(read_file(realm.service(release["manifest_url"].get<std::string>())));
    for (const Json& file : manifest["files"]) {
      if (file["path"] == path) return file.at("delta").at("url").get<std::string>();
    }
    return "";
  }

  void expect_release_2() const {
    for (const char* path : {kPack, kScript, "data/kept.dat"}) {
      EXPECT_EQ(read_file(client + "/" + path), read_file(realm.source(path))) << path;
    }
  }

  TempDir work{"quor-win-delta"};
  const std::string client = work / "client";
  DevKeyRealm realm{{{kPack, 600000, 1}, {kScript, 40000, 2}, {"data/kept.dat", 90000, 3}},
                    "1.0.0",
                    {"--chunk-size", "65536"}};
  std::string old_pack;
};

TEST_F(WindowsDeltaTest, ChangedFilesArePatchedByTheirDeltasAlone) {
  ASSERT_FALSE(delta_url(kPack).empty());
  const int chunks = realm.requests("/chunks/");
  const int deltas = realm.requests("/deltas/");
  const ProcessOutput run = install();
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(realm.requests("/deltas/") - deltas, 2);
  EXPECT_EQ(realm.requests("/chunks/") - chunks, 0);
  expect_release_2();
}

TEST_F(WindowsDeltaTest, AMissingDeltaLeavesItsFileToItsChunks) {
  fs::remove(realm.service(delta_url(kPack)));
  const int chunks = realm.requests("/chunks/");
  const ProcessOutput run = install();
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_GT(realm.requests("/chunks/") - chunks, 0);
  expect_release_2();
}

// Wine shows a Unix link to a file as that file: the check takes it for the old file it was
// stamped as (the same size and time), but the delta never reads the bytes it leads to.
TEST_F(WindowsDeltaTest, ALinkAtTheOldFilesPathIsNeverMappedThrough) {
  const std::string path = client + "/" + kPack;
  const std::string target = work / "outside/pack.pak";
  write_file(target, old_pack);
  struct stat installed {};
  ASSERT_EQ(::stat(path.c_str(), &installed), 0);
  const struct timespec times[2] = {installed.st_atim, installed.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
  fs::remove(path);
  fs::create_symlink(target, path);
  const int chunks = realm.requests("/chunks/");
  const int deltas = realm.requests("/deltas/");
  const ProcessOutput run = install();
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(realm.requests("/deltas/") - deltas, 2) << "the pack's delta was tried";
  EXPECT_GT(realm.requests("/chunks/") - chunks, 0) << "the pack came from its chunks";
  EXPECT_EQ(read_file(target), old_pack) << "the link's target is untouched";
  expect_release_2();
}

}  // namespace
}  // namespace quor::test
