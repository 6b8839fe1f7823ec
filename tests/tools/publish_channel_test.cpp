// quor_publish --channel, as an operator runs it: the real program over a tree nginx serves. A
// channel's release lies in its own folder with its own serial, expiry and record; documents and
// chunks are shared, so publishing the tested client to live afterwards writes no chunk again;
// resign, status and verify each work on the channel they are given, and a build of one channel
// never removes what another keeps.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/client_fixture.h"
#include "support/folder_state.h"
#include "support/process_runner.h"
#include "support/realm_fixture.h"
#include "support/test_keys.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

ProcessOutput publish(const std::vector<std::string>& args) {
  return run_process(QUOR_PUBLISH_BINARY, args, {}, "", 120000);
}

ProcessOutput build(const Realm& realm, const std::string& version,
                    const std::vector<std::string>& more = {}) {
  std::vector<std::string> args{"build",          "--key",     test_key_pair().private_key_file,
                                "--client",       realm.source(""), "--out", realm.service(""),
                                "--game-version", version,     "--chunk-size", "65536"};
  args.insert(args.end(), more.begin(), more.end());
  return publish(args);
}

Json served(const Realm& realm, const std::string& rel) {
  return Json::parse(read_file(realm.service(rel)));
}

// Every file the tree held, as it was (folders, whose times change with new entries, left out).
void expect_files_kept(const Realm& realm, const std::map<std::string, std::string>& before) {
  const auto now = folder_state(realm.service(""));
  for (const auto& [name, state] : before) {
    if (name == "." || fs::is_directory(realm.service(name))) continue;
    const auto found = now.find(name);
    EXPECT_TRUE(found != now.end() && found->second == state) << name << " changed or went away";
  }
}

std::vector<FixtureFile> test_client() {
  std::vector<FixtureFile> files = small_client();
  files[1] = {"data/ui/panel.dds", 70000, 52};
  return files;
}

// The layout: channels/staging/ holds the channel's release, signature and record; the channel's
// documents join the tree's docs/; serials count from 1 per channel; the live release is not
// touched; the same client published to live afterwards writes no chunk and no document.
TEST(PublishChannel, AChannelHasAFolderOfItsOwnAndSharesTheDocumentsAndChunks) {
  Realm realm(small_client(), "1.0.0");
  fs::remove_all(realm.source(""));
  make_client(realm.source(""), test_client());
  const auto before = folder_state(realm.service(""));

  ProcessOutput run = build(realm, "1.1.0", {"--channel", "staging"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "into " + realm.service("") + ", channel staging\n")) << run.out;
  expect_files_kept(realm, before);
  for (const char* name : {"release.json", "release.json.sig", "docs/history.json"}) {
    EXPECT_TRUE(fs::is_regular_file(realm.service(std::string("channels/staging/") + name)))
        << name;
  }
  const Json staging = served(realm, "channels/staging/release.json");
  EXPECT_EQ(staging.at("channel"), "staging");
  EXPECT_EQ(staging.at("serial"), 1u) << "a channel counts its own serials";
  EXPECT_TRUE(staging.contains("expires"));
  // Named relative to the tree, as launchers fetch them, and there.
  for (const char* member : {"manifest_url", "manifest_zst_url", "verify_zst_url", "changelog_url"}) {
    const std::string address = staging.at(member);
    EXPECT_EQ(address.rfind("docs/", 0), 0u) << address;
    EXPECT_TRUE(fs::is_regular_file(realm.service(address))) << address;
  }
  EXPECT_FALSE(served(realm, "release.json").contains("channel"));
  const Json record = served(realm, "channels/staging/docs/history.json");
  ASSERT_EQ(record.at("releases").size(), 1u);
  EXPECT_EQ(record.at("releases")[0].at("game_version"), "1.1.0");
  EXPECT_EQ(served(realm, "docs/history.json").at("releases").size(), 1u) << "live's record";

  // Promotion: the tested client to live costs no object, and live's serial is live's next.
  run = build(realm, "1.1.0");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "0 objects written")) << run.out;
  EXPECT_EQ(served(realm, "release.json").at("serial"), 2u);
  EXPECT_EQ(served(realm, "release.json").at("manifest_url"), staging.at("manifest_url"));

  // A second staging build takes staging's next serial.
  run = build(realm, "1.2.0", {"--channel", "staging"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(served(realm, "channels/staging/release.json").at("serial"), 2u);
}

// --keep counts per channel, and documents are shared: a build of live with --keep 1 removes no
// document a staging release still names, nor a staging build what live keeps; each of its
// releases installs afterwards.
TEST(PublishChannel, KeepCountsPerChannelAndNoBuildRemovesAnotherChannelsDocuments) {
  Realm realm(small_client(), "1.0.0");
  fs::remove_all(realm.source(""));
  make_client(realm.source(""), test_client());
  ASSERT_EQ(build(realm, "1.1.0", {"--channel", "staging"}).exit_code, 0);
  const Json staging_first = served(realm, "channels/staging/release.json");
  ASSERT_EQ(build(realm, "1.1.1", {"--channel", "staging", "--keep", "2"}).exit_code, 0);

  fs::remove_all(realm.source(""));
  make_client(realm.source(""), small_client());
  const auto before = folder_state(realm.service(""));
  ASSERT_EQ(build(realm, "1.0.1", {"--keep", "1"}).exit_code, 0);
  // Staging's served release and the one its record keeps both still have their documents.
  for (const char* member : {"manifest_url", "manifest_zst_url", "verify_zst_url", "changelog_url"}) {
    EXPECT_TRUE(fs::exists(realm.service(staging_first.at(member)))) << member;
  }
  for (const auto& [name, state] : before) {
    if (name.rfind("channels/", 0) == 0 && !fs::is_directory(realm.service(name))) {
      EXPECT_EQ(folder_state(realm.service("")).at(name), state) << name;
    }
  }
  EXPECT_EQ(served(realm, "docs/history.json").at("releases").size(), 1u);
  EXPECT_EQ(served(realm, "channels/staging/docs/history.json").at("releases").size(), 2u);

  // And a staging build with --keep 1 leaves live's documents.
  const Json live = served(realm, "release.json");
  ASSERT_EQ(build(realm, "1.1.2", {"--channel", "staging", "--keep", "1"}).exit_code, 0);
  for (const char* member : {"manifest_url", "manifest_zst_url", "verify_zst_url", "changelog_url"}) {
    EXPECT_TRUE(fs::exists(realm.service(live.at(member)))) << member;
    EXPECT_FALSE(fs::exists(realm.service(staging_first.at(member))) &&
                 staging_first.at(member) != live.at(member))
        << "staging's oldest release is past its --keep: " << member;
  }
  EXPECT_EQ(realm.sync().game_version, "1.0.1");
}

// resign --channel signs the channel's release again with the channel's next serial; live is not
// touched. status --channel reads the channel's; verify --channel checks what launchers set to
// it install, from the folder and from nginx. A release found in another channel's place is
// refused by resign and named by status and verify.
TEST(PublishChannel, ResignStatusAndVerifyWorkOnTheChannelTheyAreGiven) {
  Realm realm(small_client(), "1.0.0");
  ASSERT_EQ(build(realm, "1.1.0", {"--channel", "staging", "--expires-in", "3"}).exit_code, 0);
  const auto before = folder_state(realm.service(""));

  ProcessOutput run = publish({"resign", "--key", test_key_pair().private_key_file, "--out",
                               realm.service(""), "--channel", "staging"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "channel staging as serial 2")) << run.out;
  EXPECT_EQ(served(realm, "channels/staging/release.json").at("serial"), 2u);
  EXPECT_EQ(served(realm, "channels/staging/docs/history.json").at("releases")[0].at("serial"), 2u);
  for (const char* live : {"release.json", "release.json.sig", "docs/history.json"}) {
    EXPECT_EQ(folder_state(realm.service("")).at(live), before.at(live)) << live;
  }

  run = publish({"status", "--out", realm.service(""), "--channel", "staging"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "Channel:      staging\nGame version: 1.1.0\nSerial:       2\n"))
      << run.out;
  run = publish({"status", "--out", realm.service(""), "--channel", "beta"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(contains(run.out, "Status:       NO RELEASE")) << run.out;

  for (const std::vector<std::string>& where :
       {std::vector<std::string>{"--tree", realm.service("")},
        std::vector<std::string>{"--url", realm.base_url()}}) {
    std::vector<std::string> args{"verify"};
    args.insert(args.end(), where.begin(), where.end());
    args.insert(args.end(), {"--public-key", test_key_pair().public_hex, "--channel", "staging"});
    run = publish(args);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "channels/staging/release.json: game version 1.1.0, serial 2"))
        << run.out;
  }

  // The live release copied into staging's place, signature and all.
  fs::copy_file(realm.service("release.json"), realm.service("channels/staging/release.json"),
                fs::copy_options::overwrite_existing);
  fs::copy_file(realm.service("release.json.sig"),
                realm.service("channels/staging/release.json.sig"),
                fs::copy_options::overwrite_existing);
  const auto copied = folder_state(realm.service(""));
  run = publish({"resign", "--key", test_key_pair().private_key_file, "--out", realm.service(""),
                 "--channel", "staging"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(contains(run.err, "channels/staging/release.json is not a release of the channel "
                                "staging (it names the channel live)"))
      << run.err;
  EXPECT_EQ(folder_state(realm.service("")), copied) << "a refused resign writes nothing";
  run = publish({"status", "--out", realm.service(""), "--channel", "staging"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(contains(run.out, "Status:       WRONG CHANNEL")) << run.out;
  run = publish({"verify", "--tree", realm.service(""), "--public-key", test_key_pair().public_hex,
                 "--channel", "staging"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(contains(run.out, "launchers refuse the release: SECURITY ERROR: "
                                "channels/staging/release.json was published for the channel "
                                "\"live\", not \"staging\"."))
      << run.out;
}

// The channels the settings page offers: --list-channels on a build, kept from one release to
// the next, cleared by an empty list. The key of the tree's live release holds for a channel's
// first release too.
TEST(PublishChannel, ListedChannelsStayAndAChannelKeepsTheTreesKey) {
  Realm realm(small_client(), "1.0.0");
  ProcessOutput run = build(realm, "1.0.1", {"--list-channels", "staging,beta,staging,live"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(served(realm, "release.json").at("channels"), Json::array({"staging", "beta"}));
  run = build(realm, "1.0.2");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(served(realm, "release.json").at("channels"), Json::array({"staging", "beta"}));
  EXPECT_TRUE(contains(run.err, "lists for the launcher's settings stay: staging,beta")) << run.err;
  run = build(realm, "1.0.3", {"--list-channels", ""});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_FALSE(served(realm, "release.json").contains("channels"));

  const std::string other = realm.root() + "/other.key";
  ASSERT_EQ(publish({"keygen", other}).exit_code, 0);
  const auto before = folder_state(realm.service(""));
  run = publish({"build", "--key", other, "--client", realm.source(""), "--out",
                 realm.service(""), "--game-version", "9.9.9", "--channel", "staging"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(contains(run.err, "nothing was written")) << run.err;
  EXPECT_EQ(folder_state(realm.service("")), before);
}

TEST(PublishChannel, AChannelsNameIsAShortSafeToken) {
  Realm realm(small_client(), "1.0.0");
  const auto before = folder_state(realm.service(""));
  for (const std::string& name : std::vector<std::string>{
           "", "Staging", "../x", "a/b", "a b", "beta.1", std::string(33, 'a'), "stagé"}) {
    SCOPED_TRACE(name);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"build", "--key", test_key_pair().private_key_file, "--client",
                                   realm.source(""), "--out", realm.service(""),
                                   "--game-version", "2", "--channel", name},
          std::vector<std::string>{"resign", "--key", test_key_pair().private_key_file, "--out",
                                   realm.service(""), "--channel", name},
          std::vector<std::string>{"status", "--out", realm.service(""), "--channel", name},
          std::vector<std::string>{"build", "--key", test_key_pair().private_key_file, "--client",
                                   realm.source(""), "--out", realm.service(""),
                                   "--game-version", "2", "--list-channels", "ok," + name}}) {
      const ProcessOutput run = publish(args);
      EXPECT_EQ(run.exit_code, 2) << args[0] << run.err;
      EXPECT_TRUE(contains(run.err, "must be a channel's name, 1 to 32 of a-z, 0-9 and -"))
          << run.err;
    }
  }
  EXPECT_EQ(folder_state(realm.service("")), before);
  // "live" is the tree's own release.json.
  const ProcessOutput run = build(realm, "1.0.1", {"--channel", "live"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(served(realm, "release.json").at("game_version"), "1.0.1");
  EXPECT_FALSE(fs::exists(realm.service("channels")));
}

}  // namespace
}  // namespace quor::test
