// One publish at a time per tree: real quor_publish processes building and re-signing one tree
// at once, and a launcher installing from what they leave.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/platform.h"
#include "support/folder_state.h"
#include "support/process_runner.h"
#include "support/realm_fixture.h"
#include "support/test_keys.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> build_args(const Realm& realm, const std::string& client,
                                    const std::string& version,
                                    const std::vector<std::string>& more = {}) {
  std::vector<std::string> args{"build",          "--key",    test_key_pair().private_key_file,
                                "--client",       client,     "--out",
                                realm.service(""), "--game-version", version};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::uint64_t served_serial(const Realm& realm) {
  return Json::parse(read_file(realm.service("release.json"))).at("serial").get<std::uint64_t>();
}

// A CI job retried, two operators: both builds end well, one after the other, each with a serial
// of its own, and the tree they leave is one a launcher installs from. Without the lock the later
// build removed documents the other's release names, or signed one release with another's
// signature file, and both took one serial.
TEST(PublishLock, BuildsAtOnceIntoOneTreeTakeTurns) {
  Realm realm(small_client());
  const std::vector<std::vector<FixtureFile>> clients = {
      {{"engine.exe", 200000, 21}, {"maps/a.map", 300000, 22}},
      {{"engine.exe", 200000, 31}, {"maps/b.map", 250000, 32}, {"readme.txt", 900, 33}}};
  std::vector<std::string> sources;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    sources.push_back(realm.root() + "/source-" + std::to_string(i));
    make_client(sources.back(), clients[i]);
  }
  std::set<std::uint64_t> serials{served_serial(realm)};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<ProcessOutput> outputs(clients.size());
    std::vector<std::thread> builds;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      builds.emplace_back([&, i] {
        outputs[i] = run_process(
            QUOR_PUBLISH_BINARY,
            build_args(realm, sources[i], std::to_string(round) + "." + std::to_string(i),
                       {"--keep", "1"}));
      });
    }
    for (std::thread& build : builds) build.join();
    for (const ProcessOutput& output : outputs) ASSERT_EQ(output.exit_code, 0) << output.err;
    const std::uint64_t serial = served_serial(realm);
    EXPECT_TRUE(serials.insert(serial).second) << "serial " << serial << " again";
    EXPECT_TRUE(serials.insert(serial - 1).second) << "the other build's serial " << serial - 1;

    fs::remove_all(realm.client_dir());
    fs::create_directories(realm.client_dir());
    const patch::SyncResult run = realm.sync();
    ASSERT_TRUE(run.ok) << run.error;
    const std::string version = run.game_version;
    const std::size_t built = version.back() == '0' ? 0 : 1;
    for (const FixtureFile& file : clients[built]) {
      EXPECT_EQ(read_file(realm.client(file.path)), fixture_content(file.size, file.seed))
          << file.path;
    }
  }
}

// While another publish holds the tree, a build or a resign waits as long as it was told and
// then gives up having written nothing; once the tree is free again it goes ahead.
TEST(PublishLock, APublishWaitsForTheTreeThenGivesUpWritingNothing) {
  Realm realm(small_client());
  const std::string tree = realm.service("");
  platform::FileLock held;
  ASSERT_EQ(held.acquire(realm.service(".quor_publish.lock"), 0),
            platform::FileLock::Outcome::acquired);
  const auto before = folder_state(tree);
  const std::vector<std::vector<std::string>> verbs = {
      build_args(realm, realm.source(""), "2.0.0", {"--lock-wait", "1"}),
      {"resign", "--key", test_key_pair().private_key_file, "--out", tree, "--lock-wait", "1"}};
  for (const auto& args : verbs) {
    SCOPED_TRACE(args[0]);
    const ProcessOutput refused = run_process(QUOR_PUBLISH_BINARY, args);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("another publish of " + tree + " is running; waiting up to 1 s"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("another publish of " + tree +
                               " is still running after 1 s: nothing was written"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(folder_state(tree), before);
  }

  ProcessOutput waited;
  std::thread build([&] {
    waited = run_process(QUOR_PUBLISH_BINARY,
                         build_args(realm, realm.source(""), "2.0.0", {"--lock-wait", "60"}));
  });
  // Let go once the build is waiting for it.
  for (int i = 0; i < 600 && folder_state(tree) == before; ++i) {
    platform::FileLock probe;
    if (probe.acquire(realm.service(".quor_publish.lock"), 0) ==
        platform::FileLock::Outcome::busy) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  held.release();
  build.join();
  EXPECT_EQ(waited.exit_code, 0) << waited.err;
  EXPECT_EQ(Json::parse(read_file(realm.service("release.json"))).at("game_version"), "2.0.0");
}

}  // namespace
}  // namespace quor::test
