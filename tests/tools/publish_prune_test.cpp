// quor_publish prune over real trees, as a real process: what it removes (only what no kept
// release names, once no release has named it for the grace period), what it never touches (an
// operator's files, links and what they lead to), and launchers and builds at work meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/utc_time.h"
#include "patch/release/service_settings.h"
#include "platform/platform.h"
#include "support/client_fixture.h"
#include "support/data_folder.h"
#include "support/folder_state.h"
#include "support/holding_proxy.h"
#include "support/nginx_server.h"
#include "support/process_runner.h"
#include "support/published_tree.h"
#include "support/realm_fixture.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using patch::testing::ScopedServiceSettings;

// A client and the tree published from it, built and pruned by the publisher's own program.
class PruneTest : public ::testing::Test {
 protected:
  ProcessOutput build(const std::vector<FixtureFile>& files, const std::string& version,
                      const std::vector<std::string>& more = {}) {
    fs::remove_all(source_);
    make_client(source_, files);
    std::vector<std::string> args{"build", "--key", test_key_pair().private_key_file, "--client",
                                  source_, "--out", tree_, "--game-version", version,
                                  "--chunk-size", "65536"};
    args.insert(args.end(), more.begin(), more.end());
    ProcessOutput output = run_process(QUOR_PUBLISH_BINARY, args);
    EXPECT_EQ(output.exit_code, 0) << output.err;
    releases_.push_back(read_file(tree_ + "/release.json"));
    named_.push_back(named_objects(tree_, releases_.back()));
    return output;
  }

  ProcessOutput prune(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> args{"prune", "--out", tree_};
    args.insert(args.end(), more.begin(), more.end());
    return run_process(QUOR_PUBLISH_BINARY, args);
  }

  // What the releases of `builds` (indices into the builds so far) name.
  std::set<std::string> named_by(const std::vector<std::size_t>& builds) const {
    std::set<std::string> named;
    for (const std::size_t i : builds) named.insert(named_[i].begin(), named_[i].end());
    return named;
  }

  // Sets the time the served release took the place of the one before it, as the record says.
  void replaced_hours_ago(std::int64_t hours) const {
    Json history = Json::parse(read_file(tree_ + "/docs/history.json"));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (Json& record : history.at("releases")) {
      record["served_since"] = format_rfc3339(now - hours * 3600);
    }
    write_file(tree_ + "/docs/history.json", history.dump(2) + "\n");
  }

  // The chunk objects among `paths`: a build removes the documents of releases it no longer
  // keeps itself, and leaves their chunk objects.
  static std::set<std::string> chunks_of(const std::set<std::string>& paths) {
    std::set<std::string> chunks;
    for (const std::string& path : paths) {
      if (path.rfind("chunks/", 0) == 0) chunks.insert(path);
    }
    return chunks;
  }

  static std::set<std::string> without(std::set<std::string> all,
                                       const std::set<std::string>& gone) {
    for (const std::string& path : gone) all.erase(path);
    return all;
  }

  TempDir root_{"quor-prune"};
  std::string source_ = root_ / "source";
  std::string tree_ = root_ / "tree";
  ScopedServiceSettings settings_{test_service_settings()};
  ScopedDataFolder data_;
  std::vector<std::string> releases_;
  std::vector<std::set<std::string>> named_;
};

std::vector<FixtureFile> release_files(std::uint32_t engine_seed) {
  return {{"engine.exe", 200000, engine_seed}, {"maps/a.map", 150000, 2}, {"readme.txt", 100, 3}};
}

// A chunk object name in the folder `folder` made of `digit`s.
std::string chunk_name(const std::string& folder, char digit) {
  return folder + std::string(62, digit) + ".zst";
}

// A two-digit chunk folder the tree does not have.
std::string free_chunk_folder(const std::string& tree) {
  for (int i = 0; i < 256; ++i) {
    char name[3];
    std::snprintf(name, sizeof name, "%02x", i);
    if (!fs::exists(fs::symlink_status(tree + "/chunks/" + name))) return name;
  }
  throw std::runtime_error("every chunk folder is taken");
}

// Four releases, the record keeping the last two: what only the first two named goes, and so do
// a document and a chunk object no release ever named (a build that stopped before its
// release.json). Everything else stays byte for byte: what the kept releases name, the tree's own
// files, every file of the operator's, links of every kind and whatever they lead to.
TEST_F(PruneTest, RemovesOnlyWhatNoKeptReleaseNames) {
  for (std::uint32_t i = 0; i < 4; ++i) {
    build(release_files(10 + i), "1." + std::to_string(i), {"--keep", "2"});
  }
  std::string folder;
  for (const std::string& path : named_by({3})) {
    if (path.rfind("chunks/", 0) == 0) folder = path.substr(7, 2);
  }
  ASSERT_EQ(folder.size(), 2u);
  const std::string chunks = tree_ + "/chunks/" + folder;
  const std::string outside = root_ / "outside";
  write_file(outside + "/target.zst", "the operator's");
  const std::string linked_folder = free_chunk_folder(tree_);
  write_file(outside + "/folder/" + chunk_name(linked_folder, '1'), "behind a link");
  fs::create_directory_symlink(outside + "/folder", tree_ + "/chunks/" + linked_folder);
  fs::create_symlink(outside + "/target.zst", chunks + "/" + chunk_name(folder, '2'));
  write_file(chunks + "/" + chunk_name(folder, '3') + "/inside", "a folder by a chunk's name");
  for (const std::string& planted :
       {std::string("chunks/README.txt"), "chunks/" + folder + "/notes.txt",
        "chunks/" + folder + "/" + chunk_name(folder, 'A'),                 // upper-case digits
        "chunks/" + folder + "/" + chunk_name(folder == "00" ? "11" : "00", '4'),  // wrong folder
        "chunks/" + folder + "/" + chunk_name(folder, '5') + ".tmp",
        "chunks/zz/" + chunk_name("zz", '6'), std::string("docs/notes.txt"),
        std::string("docs/manifest-0123456789abcdef.json.bak"), std::string("notes.txt")}) {
    write_file(tree_ + "/" + planted, "the operator's: " + planted);
  }
  // Ours, named by no release.
  const std::set<std::string> orphans = {"docs/manifest-0123456789abcdef.json",
                                         "chunks/" + folder + "/" + chunk_name(folder, 'e')};
  for (const std::string& orphan : orphans) write_file(tree_ + "/" + orphan, "{}");
  const auto outside_before = folder_state(outside);
  const auto before = tree_files(tree_);

  const ProcessOutput pruned = prune({"--grace", "0"});
  ASSERT_EQ(pruned.exit_code, 0) << pruned.err;

  std::set<std::string> gone = chunks_of(without(named_by({0, 1}), named_by({2, 3})));
  ASSERT_FALSE(gone.empty());
  gone.insert(orphans.begin(), orphans.end());
  std::map<std::string, std::string> expected = before;
  for (const std::string& path : gone) EXPECT_EQ(expected.erase(path), 1u) << path;
  EXPECT_EQ(tree_files(tree_), expected);
  EXPECT_EQ(folder_state(outside), outside_before);
  EXPECT_TRUE(fs::is_symlink(chunks + "/" + chunk_name(folder, '2')));
  EXPECT_TRUE(fs::is_symlink(tree_ + "/chunks/" + linked_folder));
  EXPECT_TRUE(fs::is_directory(chunks + "/" + chunk_name(folder, '3')));
  for (const std::string& path : named_by({2, 3})) {
    EXPECT_TRUE(file_exists(tree_ + "/" + path)) << path;
  }
  EXPECT_NE(pruned.out.find("Removed " + std::to_string(gone.size()) + " object(s)"),
            std::string::npos)
      << pruned.out;

  NginxServer nginx(tree_);
  std::string client;
  const patch::SyncResult run = install_fresh(nginx.base_url(), root_ / "clients", &client);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.game_version, "1.3");
  EXPECT_EQ(read_file(client + "/engine.exe"), fixture_content(200000, 13));
}

// What only a release no longer kept named stays until that release has been replaced for the
// grace period (72 hours unless --grace says otherwise), and an object written within it stays
// whatever names it. A record from before it said when releases were replaced counts from its last
// write.
TEST_F(PruneTest, WhatOnlyAReplacedReleaseNamedStaysForTheGracePeriod) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> replaced_hours_ago;  // none: the record does not say
    std::int64_t record_written_hours_ago;
    std::int64_t objects_written_hours_ago;
    std::vector<std::string> args;
    bool resigned;  // resign ran after the release was replaced
    bool removed;
  };
  const std::vector<Case> cases = {
      {"replaced 71 h ago, default grace", 71, 0, 200, {}, false, false},
      {"replaced 73 h ago, default grace", 73, 0, 200, {}, false, true},
      {"replaced 73 h ago and re-signed since", 73, 0, 200, {}, true, true},
      {"replaced 2 h ago, grace 1 h", 2, 0, 200, {"--grace", "1"}, false, true},
      {"replaced 2 h ago, grace 3 h", 2, 0, 200, {"--grace", "3"}, false, false},
      {"replaced long ago, objects written 1 h ago, grace 2 h", 200, 0, 1, {"--grace", "2"},
       false, false},
      {"replaced just now, grace 0", 0, 0, 0, {"--grace", "0"}, false, true},
      {"an older record, last written 73 h ago", std::nullopt, 73, 200, {}, false, true},
      {"an older record, written just now", std::nullopt, 0, 200, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tree_);
    releases_.clear();
    named_.clear();
    build(release_files(1), "1.0");
    build(release_files(2), "1.1", {"--keep", "1"});
    if (c.replaced_hours_ago) {
      replaced_hours_ago(*c.replaced_hours_ago);
    } else {
      Json history = Json::parse(read_file(tree_ + "/docs/history.json"));
      for (Json& record : history.at("releases")) record.erase("served_since");
      write_file(tree_ + "/docs/history.json", history.dump(2) + "\n");
    }
    if (c.resigned) {
      const ProcessOutput resigned = run_process(
          QUOR_PUBLISH_BINARY, {"resign", "--key", test_key_pair().private_key_file, "--out", tree_});
      ASSERT_EQ(resigned.exit_code, 0) << resigned.err;
    }
    age_files(tree_, c.objects_written_hours_ago);
    fs::last_write_time(tree_ + "/docs/history.json",
                        fs::file_time_type::clock::now() -
                            std::chrono::hours(c.record_written_hours_ago));
    const std::set<std::string> only_replaced = chunks_of(without(named_by({0}), named_by({1})));
    ASSERT_FALSE(only_replaced.empty());

    const ProcessOutput pruned = prune(c.args);
    ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
    for (const std::string& path : only_replaced) {
      EXPECT_EQ(file_exists(tree_ + "/" + path), !c.removed) << path << "\n" << pruned.out;
    }
    for (const std::string& path : named_by({1})) {
      EXPECT_TRUE(file_exists(tree_ + "/" + path)) << path;
    }
  }
}

// A dry run names every object that would go, with its size, and the total; it writes nothing,
// not even the lock file. The prune after it removes exactly those.
TEST_F(PruneTest, DryRunSaysWhatWouldGoAndWritesNothing) {
  build(release_files(1), "1.0");
  build(release_files(2), "1.1", {"--keep", "1"});
  fs::remove(tree_ + "/.quor_publish.lock");
  const auto before = folder_state(tree_);
  const ProcessOutput dry = prune({"--dry-run", "--grace", "0"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(folder_state(tree_), before);

  static const std::regex line("  would remove (\\S+) \\(([0-9]+) bytes\\)");
  std::set<std::string> listed;
  std::uint64_t bytes = 0;
  for (std::sregex_iterator it(dry.out.begin(), dry.out.end(), line), end; it != end; ++it) {
    listed.insert((*it)[1].str());
    bytes += std::stoull((*it)[2].str());
    EXPECT_EQ(fs::file_size(tree_ + "/" + (*it)[1].str()), std::stoull((*it)[2].str()));
  }
  EXPECT_EQ(listed, chunks_of(without(named_by({0}), named_by({1}))));
  const std::string total = std::to_string(listed.size()) + " object(s), " +
                            std::to_string(bytes) + " bytes";
  EXPECT_NE(dry.out.find("Would remove " + total), std::string::npos) << dry.out;

  const std::set<std::string> files = content_files(tree_);
  const ProcessOutput pruned = prune({"--grace", "0"});
  ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
  EXPECT_EQ(content_files(tree_), without(files, listed));
  EXPECT_NE(pruned.out.find("Removed " + total), std::string::npos) << pruned.out;
}

// A launcher run that accepted the older release and fetched its documents is held before its
// chunks while the tree is rebuilt in place and pruned. What a kept release names stays, and so
// does, for the grace period, what only the replaced release named: the run completes. Without
// either, it fails on a missing chunk -- never a signature -- and the next run installs the new
// release.
TEST(PruneDuringARun, ARunInstallingAnOlderReleaseFinishes) {
  const std::vector<FixtureFile> first = {
      {"engine.exe", 150000, 1}, {"maps/a.map", 90000, 2}, {"readme.txt", 100, 3}};
  const std::vector<FixtureFile> second = {
      {"engine.exe", 150000, 11}, {"maps/a.map", 90000, 2}, {"maps/b.map", 70000, 4}};
  struct Case {
    const char* name;
    std::string keep;
    std::vector<std::string> prune_args;
    bool held_run_ok;
  };
  const std::vector<Case> cases = {
      {"the older release kept, grace 0", "3", {"--grace", "0"}, true},
      {"the older release not kept, default grace", "1", {}, true},
      {"the older release not kept, grace 0", "1", {"--grace", "0"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Realm realm(first, "1.0.0");
    HoldingProxy proxy(realm.nginx().port(), [](const std::string& path) {
      return path.rfind("/chunks/", 0) == 0;
    });
    patch::SyncResult held;
    std::thread run([&] { held = realm.sync_via(proxy.base_url()); });
    const bool holding = proxy.wait_until_holding();
    ProcessOutput pruned;
    std::string publish_error;
    if (holding) {
      try {
        realm.republish_in_place(second, "1.1.0", {"--chunk-size", "65536", "--keep", c.keep});
      } catch (const std::exception& e) {
        publish_error = e.what();
      }
      std::vector<std::string> args{"prune", "--out", realm.service("")};
      args.insert(args.end(), c.prune_args.begin(), c.prune_args.end());
      pruned = run_process(QUOR_PUBLISH_BINARY, args);
    }
    proxy.open_gate();
    run.join();
    ASSERT_TRUE(holding) << "the run never asked for a chunk";
    ASSERT_EQ(publish_error, "");
    ASSERT_EQ(pruned.exit_code, 0) << pruned.err;

    EXPECT_EQ(held.game_version, "1.0.0");
    EXPECT_EQ(held.ok, c.held_run_ok) << held.error;
    EXPECT_EQ(held.error.find("SECURITY ERROR"), std::string::npos) << held.error;
    if (c.held_run_ok) {
      for (const FixtureFile& file : first) {
        EXPECT_EQ(read_file(realm.client(file.path)), fixture_content(file.size, file.seed));
      }
    }
    const patch::SyncResult next = realm.sync();
    ASSERT_TRUE(next.ok) << next.error;
    EXPECT_EQ(next.game_version, "1.1.0");
  }
}

// Prune holds the tree's lock: run while a build writes the chunks of a release it has not yet
// named, it waits for the build to end, and the release the build leaves installs whole.
TEST_F(PruneTest, WaitsForABuildOfTheTree) {
  build(release_files(1), "1.0");
  std::vector<FixtureFile> large = release_files(2);
  for (std::uint32_t i = 0; i < 6; ++i) {
    large.push_back({"pack" + std::to_string(i) + ".pak", 4000000, 40 + i});
  }
  fs::remove_all(source_);
  make_client(source_, large);
  const std::set<std::string> before = content_files(tree_);
  ProcessOutput built;
  std::thread builder([&] {
    built = run_process(QUOR_PUBLISH_BINARY,
                        {"build", "--key", test_key_pair().private_key_file, "--client", source_,
                         "--out", tree_, "--game-version", "2.0", "--chunk-size", "65536",
                         "--level", "19"});
  });
  // Once the build holds the lock and has written a chunk of the release it is making.
  bool mid_build = false;
  for (int i = 0; i < 12000 && !mid_build; ++i) {
    platform::FileLock probe;
    mid_build =
        probe.acquire(tree_ + "/.quor_publish.lock", 0) == platform::FileLock::Outcome::busy &&
        content_files(tree_).size() > before.size();
    probe.release();
    if (!mid_build) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const ProcessOutput pruned = prune({"--grace", "0"});
  builder.join();
  ASSERT_TRUE(mid_build) << "the build was never seen writing its chunks";
  ASSERT_EQ(built.exit_code, 0) << built.err;
  ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
  EXPECT_NE(pruned.err.find("another publish of " + tree_ + " is running"), std::string::npos)
      << pruned.err;

  NginxServer nginx(tree_);
  std::string client;
  const patch::SyncResult run = install_fresh(nginx.base_url(), root_ / "clients", &client);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.game_version, "2.0");
  for (const FixtureFile& file : large) {
    EXPECT_EQ(read_file(client + "/" + file.path), fixture_content(file.size, file.seed))
        << file.path;
  }
}

// A release served from a channel's folder keeps what it names, like the tree's own.
TEST_F(PruneTest, KeepsWhatAChannelServes) {
  build(release_files(1), "1.0");
  for (const char* file : {"release.json", "release.json.sig"}) {
    write_file(tree_ + "/channels/beta/" + file, read_file(tree_ + "/" + file));
  }
  build(release_files(2), "1.1", {"--keep", "2"});
  // The record keeps the new release alone; the channel still serves the first.
  Json history = Json::parse(read_file(tree_ + "/docs/history.json"));
  history.at("releases").erase(1);
  write_file(tree_ + "/docs/history.json", history.dump(2) + "\n");

  const ProcessOutput pruned = prune({"--grace", "0"});
  ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
  for (const std::string& path : named_by({0, 1})) {
    EXPECT_TRUE(file_exists(tree_ + "/" + path)) << path;
  }
  EXPECT_NE(pruned.out.find("game version 1.0, serial 1 in channels/beta/ (served)"),
            std::string::npos)
      << pruned.out;
}

// When what a kept release needs cannot be told, nothing is removed and the message says why.
TEST_F(PruneTest, RefusesWhenWhatAKeptReleaseNeedsCannotBeTold) {
  struct Case {
    const char* name;
    std::function<void(const std::string& tree, const std::string& first_manifest)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a kept release's manifest is missing",
       [](const std::string& tree, const std::string& manifest) {
         fs::remove(tree + "/" + manifest);
         fs::remove(tree + "/" + manifest + ".zst");
       },
       "cannot tell what game version 1.0, serial 1 (kept in docs/history.json) needs: its "
       "manifest docs/manifest-"},
      {"a kept release's manifest lists other chunks",
       [](const std::string& tree, const std::string& manifest) {
         write_file(tree + "/" + manifest, "{\"files\":[]}");
       },
       "does not hold the manifest its name says"},
      {"the record cannot be read",
       [](const std::string& tree, const std::string&) {
         write_file(tree + "/docs/history.json", "{\"releases\": [");
       },
       "unusable release record"},
      {"the served release.json is no JSON",
       [](const std::string& tree, const std::string&) {
         write_file(tree + "/release.json", "not JSON");
       },
       "/release.json needs: release.json is not JSON"},
      {"the tree serves no release",
       [](const std::string& tree, const std::string&) { fs::remove(tree + "/release.json"); },
       "/release.json is missing: this tree serves no release"},
      {"a channel's release names a manifest the tree lacks",
       [](const std::string& tree, const std::string&) {
         write_file(tree + "/channels/beta/release.json",
                    "{\"manifest_url\": \"docs/manifest-00000000000000aa.json\"}");
       },
       "cannot tell what a release without a game version, serial 0 "
       "(channels/beta/release.json) needs: its manifest docs/manifest-00000000000000aa.json is "
       "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tree_);
    releases_.clear();
    named_.clear();
    build(release_files(1), "1.0");
    const std::string manifest = Json::parse(releases_.back()).at("manifest_url");
    build(release_files(2), "1.1");
    c.damage(tree_, manifest);
    const auto before = folder_state(tree_);
    const ProcessOutput pruned = prune({"--grace", "0"});
    EXPECT_EQ(pruned.exit_code, 1);
    EXPECT_NE(pruned.err.find(c.message), std::string::npos) << pruned.err;
    EXPECT_EQ(folder_state(tree_), before);
  }
}

TEST_F(PruneTest, WrongCommandLinesAreUsageErrors) {
  build(release_files(1), "1.0");
  const std::vector<std::vector<std::string>> lines = {
      {"prune"},
      {"prune", "--out", tree_, "--grace"},
      {"prune", "--out", tree_, "--grace", "-1"},
      {"prune", "--out", tree_, "--grace", "1h"},
      {"prune", "--out", tree_, "--grace", "99999999"},
      {"prune", "--out", tree_, "--keep", "1"},
      {"prune", "--out", tree_, "--dry-run", "--dry-run"},
  };
  const auto before = folder_state(tree_);
  for (const auto& line : lines) {
    const ProcessOutput result = run_process(QUOR_PUBLISH_BINARY, line);
    EXPECT_EQ(result.exit_code, 2) << result.err;
    EXPECT_NE(result.err.find("usage:"), std::string::npos);
  }
  EXPECT_EQ(folder_state(tree_), before);
}

}  // namespace
}  // namespace quor::test
