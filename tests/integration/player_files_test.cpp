// The player's files against a real realm: the game's settings file, which the realm publishes
// as it publishes the rest of its client folder, and a file it names with --player-file. Missing,
// each is installed with the release's bytes; once there, no run (fast or full) and no check
// reads, repairs, replaces or removes it, whichever list the run reads (the index or the manifest)
// and whatever a later release lists.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "patch/install_state.h"
#include "patch/sha256.h"
#include "patch/worker_hook.h"
#include "support/folder_state.h"
#include "support/realm_fixture.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using patch::CheckReport;
using patch::SyncResult;

// What the realm publishes: its three lines of settings, as a demo realm does, and a key map.
const std::string kRealmSettings = "[Display]\r\nWidth=1024\r\nHeight=768\r\n";
const std::string kRealmKeys = "jump=space\nrun=shift\n";
const std::vector<FixtureFile> kGame = {{"engine.exe", 40000, 1}, {"maps/castle.map", 150000, 2}};
const std::vector<std::string> kPublishArgs = {"--chunk-size", "65536", "--player-file",
                                               "config/keys.cfg"};

// The settings page saved: the file grew to 42 lines.
std::string saved_settings() {
  std::string text = "[Visual]\r\n";
  for (int i = 1; i < 42; ++i) text += "KEY" + std::to_string(i) + "=" + std::to_string(i) + "\r\n";
  return text;
}

// Where a run takes its list of files from.
struct ListForm {
  const char* name;
  bool index;
};
const ListForm kForms[] = {{"the index", true}, {"the manifest", false}};

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

int chunk_requests(const Realm& realm) { return realm.nginx().request_count("/chunks/"); }

// Publishes the realm's source folder as `version`; in the manifest form the release offers no
// index.
void publish(Realm& realm, const ListForm& form, const std::string& version,
             const std::vector<std::string>& args = kPublishArgs) {
  realm.republish_source(version, args);
  if (!form.index) realm.edit_release([](Json& release) { release.erase("verify_zst_url"); });
}

// A realm serving the game with the settings file under `settings_name` and the key map.
std::unique_ptr<Realm> player_realm(const ListForm& form,
                                    const std::string& settings_name = "setting.ini") {
  auto realm = std::make_unique<Realm>(kGame, "1.0.0");
  write_file(realm->source(settings_name), kRealmSettings);
  write_file(realm->source("config/keys.cfg"), kRealmKeys);
  publish(*realm, form, "1.0.0");
  return realm;
}

CheckReport check(const Realm& realm, bool full) {
  return patch::check_client(realm.client_dir(), realm.base_url(), full);
}

std::string damaged_lines(const CheckReport& report) {
  std::string lines;
  for (const patch::DamagedFile& file : report.damaged) lines += file.kind + " " + file.path + "\n";
  return lines;
}

// The settings the player saved, in any letter case the realm spells the file, and a key map of
// the player's own of the very size the realm's has: left by every run and every check, fast or
// full, and nothing is downloaded for them.
TEST(PlayerFiles, WhatThePlayerSavedIsLeftByEveryRunAndEveryCheck) {
  for (const ListForm& form : kForms) {
    for (const std::string name : {"setting.ini", "Setting.INI", "SETTING.ini"}) {
      SCOPED_TRACE(std::string(form.name) + ", " + name);
      const auto realm = player_realm(form, name);
      const SyncResult install = realm->sync();
      ASSERT_TRUE(install.ok) << install.error;
      ASSERT_EQ(read_file(realm->client(name)), kRealmSettings);
      ASSERT_EQ(read_file(realm->client("config/keys.cfg")), kRealmKeys);

      write_file(realm->client(name), saved_settings());
      std::string keys = kRealmKeys;
      keys[0] = 'J';
      write_file(realm->client("config/keys.cfg"), keys);
      const int requests = chunk_requests(*realm);
      for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "fast");
        const CheckReport checked = check(*realm, full);
        ASSERT_TRUE(checked.ok) << checked.error;
        EXPECT_EQ(damaged_lines(checked), "");
        EXPECT_EQ(checked.download_chunks, 0u);
        const SyncResult run = realm->sync(full);
        ASSERT_TRUE(run.ok) << run.error;
        EXPECT_TRUE(run.up_to_date);
        EXPECT_EQ(run.files_updated, 0u);
        EXPECT_EQ(read_file(realm->client(name)), saved_settings());
        EXPECT_EQ(read_file(realm->client("config/keys.cfg")), keys);
      }
      EXPECT_EQ(chunk_requests(*realm), requests);
    }
  }
}

// Missing, a player's file is named by a check and installed by a run with the release's bytes;
// anything else with its name -- a folder, a link, whatever it leads to -- is the player's too and
// stays as it is.
TEST(PlayerFiles, AMissingOneIsInstalledAndAnythingWithItsNameIsLeft) {
  for (const ListForm& form : kForms) {
    SCOPED_TRACE(form.name);
    const auto realm = player_realm(form);
    ASSERT_TRUE(realm->sync().ok);
    fs::remove(realm->client("setting.ini"));
    fs::remove(realm->client("config/keys.cfg"));
    const CheckReport checked = check(*realm, false);
    ASSERT_TRUE(checked.ok) << checked.error;
    EXPECT_EQ(damaged_lines(checked), "missing config/keys.cfg\nmissing setting.ini\n");
    EXPECT_EQ(checked.download_chunks, 2u);

    const SyncResult run = realm->sync();
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.files_updated, 2u);
    EXPECT_EQ(read_file(realm->client("setting.ini")), kRealmSettings);
    EXPECT_EQ(read_file(realm->client("config/keys.cfg")), kRealmKeys);
    EXPECT_TRUE(realm->sync().up_to_date);

    fs::remove(realm->client("setting.ini"));
    fs::create_symlink("nowhere/setting.ini", realm->client("setting.ini"));
    fs::remove(realm->client("config/keys.cfg"));
    fs::create_directory(realm->client("config/keys.cfg"));
    EXPECT_EQ(damaged_lines(check(*realm, true)), "");
    const SyncResult again = realm->sync(true);
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_TRUE(again.up_to_date);
    EXPECT_EQ(fs::read_symlink(realm->client("setting.ini")), "nowhere/setting.ini");
    EXPECT_TRUE(fs::is_directory(realm->client("config/keys.cfg")));
  }
}

// A release that lists them no more leaves them where they are, even untouched since they were
// installed, and so does one whose record of installed files, written by an earlier launcher,
// names the settings file among the files it installed.
TEST(PlayerFiles, AReleaseThatDropsThemKeepsThem) {
  struct Case {
    const char* name;
    bool recorded_by_earlier_launcher;
  };
  const Case cases[] = {{"recorded by this launcher", false},
                        {"recorded by an earlier launcher", true}};
  for (const ListForm& form : kForms) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(form.name) + ", " + c.name);
      const auto realm = player_realm(form);
      ASSERT_TRUE(realm->sync().ok);
      const std::string record = realm->client(patch::kInstalledFilesName);
      if (c.recorded_by_earlier_launcher) {
        const Json installed = Json::array(
            {"setting.ini", kRealmSettings.size(),
             patch::sha256_hex(kRealmSettings.data(), kRealmSettings.size())});
        write_file(record, read_file(record) + installed.dump() + "\n");
      }
      fs::remove(realm->source("setting.ini"));
      fs::remove_all(realm->source("config"));
      publish(*realm, form, "1.0.1", {"--chunk-size", "65536"});
      const SyncResult run = realm->sync();
      ASSERT_TRUE(run.ok) << run.error;
      EXPECT_EQ(run.files_removed, 0u);
      EXPECT_EQ(read_file(realm->client("setting.ini")), kRealmSettings);
      EXPECT_EQ(read_file(realm->client("config/keys.cfg")), kRealmKeys);
    }
  }
}

// Found missing, the settings file is written by the game or the settings page while the run
// downloads it: what they wrote stays, and the release's copy goes.
TEST(PlayerFiles, OneWrittenWhileTheRunDownloadsItIsKept) {
  const auto realm = player_realm(kForms[0]);
  ASSERT_TRUE(realm->sync().ok);
  fs::remove(realm->client("setting.ini"));
  std::atomic<bool> written{false};
  const std::string target = realm->client("setting.ini");
  patch::testing::set_worker_hook([&](const char* stage) {
    if (std::string(stage) == "chunk" && !written.exchange(true)) {
      write_file(target, saved_settings());
    }
  });
  const SyncResult run = realm->sync();
  patch::testing::set_worker_hook({});
  ASSERT_TRUE(run.ok) << run.error;
  ASSERT_TRUE(written.load()) << "the run downloaded nothing";
  EXPECT_EQ(run.files_updated, 0u);
  EXPECT_EQ(read_file(target), saved_settings());
  EXPECT_FALSE(exists(realm->client(patch::kStagingFolderName)));
  EXPECT_TRUE(realm->sync().up_to_date);
}

// A manifest whose player_file member is neither true nor false: the run is refused with a message
// that names the file, before anything in the client folder changes.
TEST(PlayerFiles, AManifestWhosePlayerFileMemberIsNotTrueOrFalseIsRefused) {
  const ListForm& form = kForms[1];
  const auto realm = player_realm(form);
  ASSERT_TRUE(realm->sync().ok);
  write_file(realm->client("setting.ini"), saved_settings());
  fs::remove(realm->client("maps/castle.map"));
  write_file(realm->source("engine.exe"), "a new engine");
  publish(*realm, form, "1.0.1");
  const std::string address = realm->document_address("manifest_url");
  Json manifest = Json::parse(read_file(realm->service(address)));
  for (Json& file : manifest.at("files")) {
    if (file.at("path") == "config/keys.cfg") file["player_file"] = "yes";
  }
  const std::string text = manifest.dump();
  write_file(realm->service(address), text);
  realm->edit_release([&](Json& release) {
    release.erase("manifest_zst_url");
    release["manifest_sig"] = sign_hex(text);
  });
  // The folder's own times aside (a run makes and removes its lock file there), nothing changes.
  const auto files_in = [&] {
    auto state = folder_state(realm->client_dir());
    state.erase(".");
    return state;
  };
  const auto before = files_in();
  const SyncResult run = realm->sync();
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.error, "Manifest member player_file is not true or false: config/keys.cfg");
  EXPECT_EQ(files_in(), before);
  const CheckReport checked = check(*realm, false);
  EXPECT_FALSE(checked.ok);
  EXPECT_EQ(checked.error, run.error);
}

}  // namespace
}  // namespace quor::test
