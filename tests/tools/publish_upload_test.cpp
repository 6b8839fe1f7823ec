// quor_publish upload through a real rclone to a WebDAV server on loopback (rclone serve webdav)
// whose folder a real nginx serves to launchers: what launchers get at every step of an upload,
// one killed half way, a step that fails, and the remote pruned once the new release is live.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "patch/release/service_settings.h"
#include "patch/sha256.h"
#include "platform/platform.h"
#include "support/background_process.h"
#include "support/client_fixture.h"
#include "support/data_folder.h"
#include "support/folder_state.h"
#include "support/nginx_server.h"
#include "support/process_runner.h"
#include "support/published_tree.h"
#include "support/rclone_server.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using patch::testing::ScopedServiceSettings;

constexpr const char* kSignatureFailure = "SECURITY ERROR: Invalid Ed25519 signature on release.json";

// Stands in for rclone: notes each call's words, one per line, runs the real rclone unless told
// to fail this call, and then, when told to, waits until the test lets it go on.
constexpr const char* kWrapper = R"(#!/bin/sh
dir="$QUOR_TEST_RCLONE_DIR"
n=$(( $(cat "$dir/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$dir/count"
for word in "$@"; do printf '%s\n' "$word"; done > "$dir/call-$n"
if [ "$n" = "${QUOR_TEST_RCLONE_FAIL_AT:-0}" ]; then exit 1; fi
"$QUOR_TEST_RCLONE" "$@"
status=$?
if [ -n "$QUOR_TEST_RCLONE_PAUSE" ]; then
  : > "$dir/paused-$n"
  i=0
  while [ -e "$dir/paused-$n" ] && [ $i -lt 12000 ]; do sleep 0.01; i=$((i+1)); done
fi
exit $status
)";

std::string make_folder(const std::string& path) {
  fs::create_directories(path);
  return path;
}

std::vector<FixtureFile> release_files(std::uint32_t engine_seed) {
  return {{"engine.exe", 300000, engine_seed}, {"maps/a.map", 150000, 2}, {"readme.txt", 100, 3}};
}

class UploadTest : public ::testing::Test {
 protected:
  UploadTest() {
    server_.export_client_environment("cdn");
    write_file(wrapper_, kWrapper);
    fs::permissions(wrapper_, fs::perms::owner_all);
  }

  // Builds `files` as `version` into `tree` with the publisher's own program.
  void build(const std::string& tree, const std::vector<FixtureFile>& files,
             const std::string& version, const std::vector<std::string>& more = {}) {
    const std::string source = root_ / "source";
    fs::remove_all(source);
    make_client(source, files);
    std::vector<std::string> args{"build", "--key", test_key_pair().private_key_file, "--client",
                                  source, "--out", tree, "--game-version", version,
                                  "--chunk-size", "65536"};
    args.insert(args.end(), more.begin(), more.end());
    const ProcessOutput built = run_process(QUOR_PUBLISH_BINARY, args);
    ASSERT_EQ(built.exit_code, 0) << built.err;
  }

  std::vector<std::string> upload_args(const std::string& tree,
                                       const std::vector<std::string>& more = {},
                                       const std::string& to = "cdn:realm") const {
    std::vector<std::string> args{"upload", "--out", tree, "--to", to};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  ProcessOutput upload(const std::string& tree, const std::vector<std::string>& more = {},
                       const std::vector<std::pair<std::string, std::string>>& env = {},
                       const std::string& to = "cdn:realm") const {
    return run_process(QUOR_PUBLISH_BINARY, upload_args(tree, more, to), env);
  }

  // The same through the stand-in, which notes every call in a folder of its own.
  ProcessOutput upload_noted(const std::string& tree, const std::string& calls,
                             std::vector<std::pair<std::string, std::string>> env = {},
                             const std::vector<std::string>& more = {}) const {
    fs::remove_all(calls);
    fs::create_directories(calls);
    env.insert(env.end(), {{"QUOR_TEST_RCLONE_DIR", calls},
                           {"QUOR_TEST_RCLONE", platform::find_program("rclone")}});
    std::vector<std::string> args = upload_args(tree, more);
    args.insert(args.end(), {"--rclone", wrapper_});
    return run_process(QUOR_PUBLISH_BINARY, args, env);
  }

  static std::vector<std::string> call_words(const std::string& calls, int n) {
    std::vector<std::string> words;
    std::istringstream lines(read_file(calls + "/call-" + std::to_string(n)));
    for (std::string line; std::getline(lines, line);) words.push_back(line);
    return words;
  }

  static int call_count(const std::string& calls) {
    const std::string count = calls + "/count";
    return file_exists(count) ? std::stoi(read_file(count)) : 0;
  }

  patch::SyncResult install() const {
    return install_fresh(nginx_.base_url(), root_ / "clients");
  }

  TempDir root_{"quor-upload"};
  std::string remote_ = make_folder(root_ / "remote/realm");
  std::string wrapper_ = root_ / "bin/rclone-stand-in";
  ScopedServiceSettings settings_{test_service_settings()};
  ScopedDataFolder data_;
  RcloneWebdavServer server_{root_ / "remote", make_folder(root_ / "rclone")};
  NginxServer nginx_{remote_};
};

// The second release is uploaded one rclone call at a time, and a launcher installs from what
// nginx serves after each: the first release until the switch, the second after it. In the one
// instant between a release's signature and its release.json, a launcher sees the two
// mismatched, as the upload says. The remote ends as a copy of the tree.
TEST_F(UploadTest, EveryStepLeavesWhatLaunchersInstall) {
  const std::string tree = root_ / "tree";
  write_file(root_ / "launcher-1", "a launcher, first edition");
  const std::vector<std::string> launcher = {
      "--launcher", root_ / "launcher-1", "--launcher-version", "9.0.0", "--launcher-url",
      nginx_.base_url() + "/launcher/linux-x64/Quor_Launcher"};
  build(tree, release_files(1), "1.0", launcher);
  ASSERT_EQ(upload(tree).exit_code, 0);
  ASSERT_EQ(install().game_version, "1.0");
  // A channel serving the first release beside the tree's own second one.
  for (const char* file : {"release.json", "release.json.sig"}) {
    write_file(tree + "/channels/beta/" + file, read_file(tree + "/" + file));
  }
  write_file(root_ / "launcher-1", "a launcher, second edition");
  build(tree, release_files(2), "1.1", launcher);

  const std::string calls = root_ / "calls";
  ProcessOutput uploaded;
  std::atomic<bool> done{false};
  std::thread runner([&] {
    uploaded = upload_noted(tree, calls, {{"QUOR_TEST_RCLONE_PAUSE", "1"}});
    done = true;
  });
  std::map<int, patch::SyncResult> after_call;
  // Whether the launcher the served release offers is the one the remote holds.
  std::map<int, bool> launcher_matches;
  for (int n = 1; !done;) {
    const std::string gate = calls + "/paused-" + std::to_string(n);
    if (!file_exists(gate)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    after_call[n] = install();
    const Json served = Json::parse(read_file(remote_ + "/release.json"));
    const std::string offered = read_file(remote_ + "/launcher/linux-x64/Quor_Launcher");
    launcher_matches[n] =
        served.at("launcher_sha256_linux") == patch::sha256_hex(offered.data(), offered.size());
    fs::remove(gate);
    ++n;
  }
  runner.join();
  ASSERT_EQ(uploaded.exit_code, 0) << uploaded.err;

  int sig_moved = 0, release_moved = 0;
  for (const auto& [n, result] : after_call) {
    const std::vector<std::string> words = call_words(calls, n);
    if (words.size() >= 3 && words[0] == "copyto" && words[2] == "cdn:realm/release.json.sig") {
      sig_moved = n;
    }
    if (words.size() >= 3 && words[0] == "copyto" && words[2] == "cdn:realm/release.json") {
      release_moved = n;
    }
  }
  ASSERT_GT(sig_moved, 2);
  ASSERT_EQ(release_moved, sig_moved + 1);
  for (const auto& [n, result] : after_call) {
    SCOPED_TRACE("after call " + std::to_string(n) + ": " + call_words(calls, n).at(0));
    if (n == sig_moved) {
      EXPECT_FALSE(result.ok);
      EXPECT_EQ(result.error, kSignatureFailure);
      continue;
    }
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.game_version, n < sig_moved ? "1.0" : "1.1");
    // Once the new release is served, the launcher it offers is there.
    if (n > sig_moved) {
      EXPECT_TRUE(launcher_matches[n]);
    }
  }
  EXPECT_EQ(tree_files(remote_), tree_files(tree));
  EXPECT_NE(uploaded.out.find("release.json switched in "), std::string::npos) << uploaded.out;
}

// An upload killed half way through the chunk objects: launchers go on installing the release
// the remote served, during the upload and after it; a second upload finishes the job, and
// launchers then install the new release. While the second one switches, a launcher sees the old
// release, the new one, or (in the instant between signature and release.json) the two
// mismatched, and never a release that names what is not there.
TEST_F(UploadTest, AnUploadKilledHalfWayLeavesTheServedReleaseWhole) {
  const std::string tree = root_ / "tree";
  build(tree, release_files(1), "1.0");
  ASSERT_EQ(upload(tree).exit_code, 0);
  const std::string served = read_file(remote_ + "/release.json");
  std::vector<FixtureFile> second = release_files(2);
  second.push_back({"maps/new.map", 6000000, 7});
  build(tree, second, "1.1");
  const std::set<std::string> before = content_files(remote_);

  std::mutex results_mutex;
  std::vector<patch::SyncResult> results;
  std::atomic<bool> stop{false};
  const auto launchers = [&] {
    while (!stop) {
      const patch::SyncResult result = install();
      std::lock_guard<std::mutex> lock(results_mutex);
      results.push_back(result);
    }
  };
  const auto runs = [&] {
    std::lock_guard<std::mutex> lock(results_mutex);
    return results.size();
  };

  // Slow enough to be caught half way: one object at a time, at 512 KiB/s.
  ::setenv("RCLONE_TRANSFERS", "1", 1);
  ::setenv("RCLONE_BWLIMIT", "512k", 1);
  std::vector<std::string> argv{QUOR_PUBLISH_BINARY};
  const std::vector<std::string> args = upload_args(tree);
  argv.insert(argv.end(), args.begin(), args.end());
  auto killed = std::make_unique<BackgroundProcess>(argv);
  ::unsetenv("RCLONE_TRANSFERS");
  ::unsetenv("RCLONE_BWLIMIT");
  std::thread during(launchers);
  bool half_way = false;
  for (int i = 0; i < 6000 && !half_way; ++i) {
    half_way = content_files(remote_).size() >= before.size() + 8 && runs() > 0;
    if (!half_way) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string served_when_killed = read_file(remote_ + "/release.json");
  killed->stop();
  stop = true;
  during.join();
  ASSERT_TRUE(half_way) << "the upload was never seen half way";
  EXPECT_EQ(served_when_killed, served);
  EXPECT_EQ(read_file(remote_ + "/release.json"), served);
  EXPECT_LT(content_files(remote_).size(), content_files(tree).size());
  results.push_back(install());
  for (const patch::SyncResult& result : results) {
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.game_version, "1.0");
  }

  results.clear();
  stop = false;
  std::thread switching(launchers);
  const ProcessOutput finished = upload(tree);
  stop = true;
  switching.join();
  ASSERT_EQ(finished.exit_code, 0) << finished.err;
  for (const patch::SyncResult& result : results) {
    if (!result.ok) {
      EXPECT_EQ(result.error, kSignatureFailure);
    } else {
      EXPECT_TRUE(result.game_version == "1.0" || result.game_version == "1.1")
          << result.game_version;
    }
  }
  const patch::SyncResult last = install();
  ASSERT_TRUE(last.ok) << last.error;
  EXPECT_EQ(last.game_version, "1.1");
  EXPECT_EQ(tree_files(remote_), tree_files(tree));
}

// A step that fails stops the upload, which says what the remote serves: before the switch, the
// release it served, which launchers go on installing; between a signature and its release.json,
// a pair every launcher refuses until upload runs again; after it, the new release. Upload run
// again completes it.
TEST_F(UploadTest, AFailedStepSaysWhatTheRemoteServes) {
  const std::string first = root_ / "first", second = root_ / "second";
  build(first, release_files(1), "1.0");
  fs::copy(first, second, fs::copy_options::recursive);
  build(second, release_files(2), "1.1");
  // The calls: 1 version, 2 a look at the remote, 3 chunk objects and documents, 4 and 5 the
  // switch (the signature, then release.json), 6 the record.
  struct Case {
    int fail_at;
    const char* message;
    const char* served;  // what a launcher installs afterwards; empty: a signature failure
  };
  const std::string switching =
      "in the middle of the switch: launchers may fail the signature of release.json until "
      "upload runs again and completes";
  const std::vector<Case> cases = {
      {2, "the remote serves what it served before, and launchers go on installing it", "1.0"},
      {3, "the remote serves what it served before, and launchers go on installing it", "1.0"},
      // The stand-in fails before rclone writes anything: the old pair stays.
      {4, switching.c_str(), "1.0"},
      {5, switching.c_str(), ""},
      {6, "the new release is live; run upload again to finish", "1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("failing call " + std::to_string(c.fail_at));
    ScopedDataFolder data;  // a launcher that never saw the second release
    for (const auto& entry : fs::directory_iterator(remote_)) fs::remove_all(entry.path());
    ASSERT_EQ(upload(first).exit_code, 0);
    const auto served = tree_files(remote_);
    const std::string calls = root_ / "calls";
    const ProcessOutput failed =
        upload_noted(second, calls, {{"QUOR_TEST_RCLONE_FAIL_AT", std::to_string(c.fail_at)}});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_NE(failed.err.find(c.message), std::string::npos) << failed.err;
    EXPECT_EQ(call_count(calls), c.fail_at);
    const patch::SyncResult after = install();
    if (std::string(c.served).empty()) {
      EXPECT_EQ(after.error, kSignatureFailure);
    } else {
      EXPECT_TRUE(after.ok) << after.error;
      EXPECT_EQ(after.game_version, c.served);
    }
    if (c.fail_at <= 4) {
      EXPECT_EQ(read_file(remote_ + "/release.json"), served.at("release.json"));
      EXPECT_EQ(read_file(remote_ + "/release.json.sig"), served.at("release.json.sig"));
    }
    const ProcessOutput again = upload(second);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    const patch::SyncResult finished = install();
    ASSERT_TRUE(finished.ok) << finished.error;
    EXPECT_EQ(finished.game_version, "1.1");
  }
}

// A tree whose releases name what it lacks is never uploaded: nothing reaches the remote.
TEST_F(UploadTest, ATreeLackingWhatItsReleasesNameIsNotUploaded) {
  struct Case {
    const char* name;
    std::function<void(const std::string& tree)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a chunk object", [](const std::string& tree) {
         const Json release = Json::parse(read_file(tree + "/release.json"));
         const Json manifest =
             Json::parse(read_file(tree + "/" + release.at("manifest_url").get<std::string>()));
         fs::remove(tree + "/" + manifest.at("files").at(0).at("chunks").at(0).at("url").get<std::string>());
       }, "release.json names chunks/"},
      {"the verification index", [](const std::string& tree) {
         const Json release = Json::parse(read_file(tree + "/release.json"));
         fs::remove(tree + "/" + release.at("verify_zst_url").get<std::string>());
       }, "release.json names docs/verify_index-"},
      {"the release's signature", [](const std::string& tree) {
         fs::remove(tree + "/release.json.sig");
       }, "release.json.sig is missing: nothing was uploaded"},
      {"the chunk objects, behind a link", [](const std::string& tree) {
         fs::rename(tree + "/chunks", tree + "-chunks");
         fs::create_directory_symlink(tree + "-chunks", tree + "/chunks");
       }, "release.json names chunks/"},
      {"release.json, behind a link", [](const std::string& tree) {
         fs::rename(tree + "/release.json", tree + "-release.json");
         fs::create_symlink(tree + "-release.json", tree + "/release.json");
       }, "/release.json is not a plain file"},
      {"a channel's manifest", [](const std::string& tree) {
         write_file(tree + "/channels/beta/release.json.sig", "0");
         write_file(tree + "/channels/beta/release.json",
                    "{\"manifest_url\": \"docs/manifest-00000000000000aa.json\"}");
       }, "cannot tell what channels/beta/release.json needs (its manifest "
          "docs/manifest-00000000000000aa.json is missing): nothing was uploaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tree = root_ / "tree";
    for (const std::string& old : {tree, tree + "-chunks", tree + "-release.json"}) {
      fs::remove_all(old);
    }
    build(tree, release_files(1), "1.0");
    c.damage(tree);
    const auto remote_before = folder_state(root_ / "remote");
    const std::string calls = root_ / "calls";
    const ProcessOutput refused = upload_noted(tree, calls);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
    EXPECT_EQ(call_count(calls), 1) << "only rclone version ran";
    EXPECT_EQ(folder_state(root_ / "remote"), remote_before);
  }
}

// Upload holds the tree's lock: while a publish of the tree runs, it waits as long as it was told
// and then gives up, having copied nothing.
TEST_F(UploadTest, WaitsForAPublishOfTheTree) {
  const std::string tree = root_ / "tree";
  build(tree, release_files(1), "1.0");
  platform::FileLock held;
  ASSERT_EQ(held.acquire(tree + "/.quor_publish.lock", 0), platform::FileLock::Outcome::acquired);
  const auto remote_before = folder_state(root_ / "remote");
  const ProcessOutput refused = upload(tree, {"--lock-wait", "1"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("another publish of " + tree + " is still running after 1 s"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(folder_state(root_ / "remote"), remote_before);
  held.release();
  const ProcessOutput uploaded = upload(tree);
  ASSERT_EQ(uploaded.exit_code, 0) << uploaded.err;
  EXPECT_EQ(install().game_version, "1.0");
}

// The remote's settings and password reach rclone through its environment alone: no call's
// command line holds them, and a destination that would carry them is refused before rclone runs.
// Paths reach rclone as they are, never read by a shell.
TEST_F(UploadTest, TheRemoteIsNamedWithoutSecretsOrAShell) {
  const std::string tree = root_ / "tree";
  build(tree, release_files(1), "1.0");
  const std::vector<std::string> refused_destinations = {
      ":webdav,url='http://127.0.0.1:9/',pass=" + server_.obscured_password() + ":realm",
      "cdn,pass=" + server_.obscured_password() + ":realm", "--config=/dev/null", "realm", "",
      "cdn:realm\nx"};
  const std::string calls = root_ / "calls";
  for (const std::string& to : refused_destinations) {
    SCOPED_TRACE(to);
    fs::remove_all(calls);
    fs::create_directories(calls);
    const ProcessOutput refused = run_process(
        QUOR_PUBLISH_BINARY, {"upload", "--out", tree, "--to", to, "--rclone", wrapper_},
        {{"QUOR_TEST_RCLONE_DIR", calls}, {"QUOR_TEST_RCLONE", platform::find_program("rclone")}});
    EXPECT_EQ(refused.exit_code, 2) << refused.err;
    EXPECT_EQ(call_count(calls), 0);
  }
  const ProcessOutput settings_refused = run_process(
      QUOR_PUBLISH_BINARY, {"upload", "--out", tree, "--to", refused_destinations[1]});
  EXPECT_NE(settings_refused.err.find("put them in rclone's config file or in "
                                      "RCLONE_CONFIG_<REMOTE>_<OPTION> environment variables"),
            std::string::npos)
      << settings_refused.err;

  const std::string shelly = "cdn:realm/$(touch pwned) `touch pwned2`; a b";
  const std::string cwd = make_folder(root_ / "cwd");
  fs::create_directories(calls);
  const ProcessOutput uploaded = run_process(
      QUOR_PUBLISH_BINARY, {"upload", "--out", tree, "--to", shelly, "--rclone", wrapper_},
      {{"QUOR_TEST_RCLONE_DIR", calls}, {"QUOR_TEST_RCLONE", platform::find_program("rclone")}},
      cwd);
  ASSERT_EQ(uploaded.exit_code, 0) << uploaded.err;
  EXPECT_EQ(read_file(remote_ + "/$(touch pwned) `touch pwned2`; a b/release.json"),
            read_file(tree + "/release.json"));
  EXPECT_TRUE(fs::is_empty(cwd));
  for (int n = 1; n <= call_count(calls); ++n) {
    for (const std::string& word : call_words(calls, n)) {
      EXPECT_EQ(word.find(server_.password()), std::string::npos) << word;
      EXPECT_EQ(word.find(server_.obscured_password()), std::string::npos) << word;
    }
  }
}

// A destination that is a folder of this machine holding a tree -- this one, or a copy of it
// made with hard links -- would have its files copied onto themselves and emptied: refused, and
// both trees stay as they were.
TEST_F(UploadTest, NeverUploadsATreeOntoItself) {
  const std::string tree = root_ / "tree", linked = root_ / "linked";
  build(tree, release_files(1), "1.0");
  const ProcessOutput copied = run_process("/bin/cp", {"-al", tree, linked});
  ASSERT_EQ(copied.exit_code, 0) << copied.err;
  for (const std::string& destination : {tree, linked}) {
    SCOPED_TRACE(destination);
    const auto tree_before = folder_state(tree);
    const auto linked_before = folder_state(linked);
    const ProcessOutput refused = upload(tree, {}, {}, ":local:" + destination);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("holds .quor_publish.lock, which no upload copies"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(folder_state(tree), tree_before);
    EXPECT_EQ(folder_state(linked), linked_before);
  }
}

// upload --prune mirrors what prune removed from the tree, once the new release is live, and
// never removes what the release the remote served until then names: launchers may hold it still.
// Files of the operator's on the remote stay, and so does everything a later release still names.
TEST_F(UploadTest, PruneMirrorsWhatPruneRemovedOnceTheNewReleaseIsLive) {
  const std::string tree = root_ / "tree";
  std::vector<std::set<std::string>> named;
  const auto publish = [&](std::uint32_t seed, const std::string& version) {
    build(tree, release_files(seed), version, {"--keep", "1"});
    named.push_back(named_objects(tree, read_file(tree + "/release.json")));
    const ProcessOutput pruned =
        run_process(QUOR_PUBLISH_BINARY, {"prune", "--out", tree, "--grace", "0"});
    ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
    const ProcessOutput uploaded = upload(tree, {"--prune"});
    ASSERT_EQ(uploaded.exit_code, 0) << uploaded.err;
    const patch::SyncResult run = install();
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.game_version, version);
  };
  const auto chunks_only_in = [&](std::size_t release) {
    std::set<std::string> only;
    for (const std::string& path : named[release]) {
      bool elsewhere = false;
      for (std::size_t other = 0; other < named.size(); ++other) {
        elsewhere = elsewhere || (other != release && named[other].count(path) > 0);
      }
      if (!elsewhere && path.rfind("chunks/", 0) == 0) only.insert(path);
    }
    return only;
  };
  publish(1, "1.0");
  const std::string orphan = "chunks/ab/ab" + std::string(62, '0') + ".zst";
  for (const std::string& planted : {std::string("chunks/README.txt"),
                                     std::string("docs/notes.txt"), orphan}) {
    write_file(remote_ + "/" + planted, "the operator's");
  }
  publish(2, "1.1");
  // The remote served 1.0 until this upload: what it names stays.
  for (const std::string& path : named[0]) {
    EXPECT_TRUE(file_exists(remote_ + "/" + path)) << path;
  }
  EXPECT_FALSE(file_exists(remote_ + "/" + orphan));
  publish(3, "1.2");
  for (const std::string& path : chunks_only_in(0)) {
    EXPECT_FALSE(file_exists(remote_ + "/" + path)) << path;
  }
  for (const std::size_t release : {1, 2}) {
    for (const std::string& path : named[release]) {
      if (path.rfind("chunks/", 0) == 0) {
        EXPECT_TRUE(file_exists(remote_ + "/" + path)) << path;
      }
    }
  }
  EXPECT_TRUE(file_exists(remote_ + "/chunks/README.txt"));
  EXPECT_TRUE(file_exists(remote_ + "/docs/notes.txt"));
}

}  // namespace
}  // namespace quor::test
