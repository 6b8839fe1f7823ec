// Release channels against a real nginx: a tester's launcher set to a channel installs the
// channel's release from the same tree, the live release stays as it was for everyone else, and
// the record of accepted serials keeps each channel apart, so a tester moves between a test
// channel far ahead of live and live itself without being refused. A release served under
// another channel's name is refused, whatever its serial.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "patch/release/accepted_serials.h"
#include "patch/release/release_channel.h"
#include "support/client_fixture.h"
#include "support/folder_state.h"
#include "support/realm_fixture.h"
#include "support/test_keys.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kChunks{"--chunk-size", "65536"};

std::vector<FixtureFile> staging_client() {
  std::vector<FixtureFile> files = small_client();
  files[2] = {"maps/castle.map", 300000, 33};  // the map under test
  files.push_back({"maps/arena.map", 90000, 34});
  return files;
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

patch::SyncResult sync_on(const Realm& realm, const std::string& channel) {
  patch::SyncOptions options;
  options.channel = channel;
  return patch::sync_client(realm.client_dir(), "", realm.base_url(), false, false, {}, {},
                            nullptr, options);
}

std::map<std::string, std::uint64_t> recorded(const Realm& realm) {
  return patch::accepted_serials_from_text(
             read_file(realm.data_dir() + "/Quor/release_serials.json"))
      .by_key;
}

// The tree's files as they are now, folders left out: a folder's times change with every entry
// added to it.
std::map<std::string, std::string> files_of(const Realm& realm) {
  std::map<std::string, std::string> state = folder_state(realm.service(""));
  for (auto it = state.begin(); it != state.end();) {
    const bool folder = it->first == "." || fs::is_directory(realm.service(it->first));
    it = folder ? state.erase(it) : std::next(it);
  }
  return state;
}

// Every file of `before` is in the tree exactly as it was (new files may have come).
void expect_untouched(const Realm& realm, const std::map<std::string, std::string>& before) {
  const std::map<std::string, std::string> now = files_of(realm);
  for (const auto& [name, state] : before) {
    const auto found = now.find(name);
    EXPECT_TRUE(found != now.end() && found->second == state) << name << " changed or went away";
  }
}

void publish_staging(Realm& realm, int builds) {
  for (int i = 0; i < builds; ++i) {
    publish_client(realm.source(""), realm.service(""), "1.1.0-rc" + std::to_string(i + 1),
                   with(kChunks, {"--channel", "staging"}));
  }
}

TEST(ReleaseChannel, ATesterMovesBetweenStagingAndLiveWithoutBeingLockedOut) {
  Realm realm(small_client(), "1.0.0");
  realm.republish_in_place(small_client(), "1.0.1");  // live serial 2
  const std::vector<FixtureFile> live_files = small_client();
  // Staging builds a client of its own over the same tree, five times: serial 5 there.
  fs::remove_all(realm.source(""));
  make_client(realm.source(""), staging_client());
  const auto live_before = files_of(realm);
  publish_staging(realm, 5);
  expect_untouched(realm, live_before);  // live's release, record, documents and chunks

  const Json staging = Json::parse(read_file(realm.service("channels/staging/release.json")));
  EXPECT_EQ(staging.at("serial"), 5u);
  EXPECT_EQ(staging.at("channel"), "staging");
  EXPECT_EQ(Json::parse(read_file(realm.service("release.json"))).at("serial"), 2u);

  // The tester follows staging: its client, serial 5 on record under the channel.
  patch::SyncResult result = sync_on(realm, "staging");
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.game_version, "1.1.0-rc5");
  EXPECT_EQ(read_file(realm.client("maps/arena.map")), read_file(realm.source("maps/arena.map")));
  const std::string key = test_key_pair().public_hex;
  EXPECT_EQ(recorded(realm), (std::map<std::string, std::uint64_t>{{key + "/staging", 5}}));

  // Back to live: serial 2 is accepted and installed, the staging file gone, castle live's again.
  result = sync_on(realm, "live");
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.game_version, "1.0.1");
  EXPECT_FALSE(fs::exists(realm.client("maps/arena.map")));
  make_client(realm.root() + "/live-copy", live_files);
  EXPECT_EQ(read_file(realm.client("maps/castle.map")),
            read_file(realm.root() + "/live-copy/maps/castle.map"));
  EXPECT_EQ(recorded(realm),
            (std::map<std::string, std::uint64_t>{{key, 2}, {key + "/staging", 5}}));

  // And to staging again: still serial 5 there, nothing refused.
  result = sync_on(realm, "staging");
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.game_version, "1.1.0-rc5");
  EXPECT_TRUE(fs::exists(realm.client("maps/arena.map")));

  // Each channel still refuses its own older release.
  realm.edit_release([](Json& release) { release["serial"] = 1; });
  result = sync_on(realm, "live");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "SECURITY ERROR: release.json is older than a release this launcher "
                          "already accepted (serial 1 < 2).");
}

// An empty choice, "live" itself and anything that is no channel's name all follow live: the
// engine never puts such a text into an address.
TEST(ReleaseChannel, AChoiceThatIsNoChannelsNameFollowsLive) {
  Realm realm(small_client(), "1.0.0");
  publish_client(realm.source(""), realm.service(""), "2.0.0-test",
                 with(kChunks, {"--channel", "staging"}));
  for (const std::string& channel : std::vector<std::string>{
           "", "live", "Staging", "../staging", "staging/", "staging\n", std::string(33, 'a')}) {
    SCOPED_TRACE(channel);
    const patch::SyncResult result = sync_on(realm, channel);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.game_version, "1.0.0");
  }
  const patch::SyncResult missing = sync_on(realm, "beta");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "Failed fetching channels/beta/release.json: HTTP 404");
}

// A mirror can serve any file the realm signed under any name. One channel's release served in
// another's place is refused before anything it names is used, and records no serial.
TEST(ReleaseChannel, AReleaseServedUnderAnotherChannelsNameIsRefused) {
  struct Case {
    std::string name;
    std::string from;     // the release served...
    std::string to;       // ...in this one's place
    std::string channel;  // the launcher's
    std::string error;
  };
  const std::vector<Case> cases = {
      {"staging's release as live's", "channels/staging/release.json", "release.json", "live",
       "SECURITY ERROR: release.json was published for the channel \"staging\", not \"live\"."},
      {"live's release as staging's", "release.json", "channels/staging/release.json", "staging",
       "SECURITY ERROR: channels/staging/release.json was published for the channel \"live\", "
       "not \"staging\"."},
      {"beta's release as staging's", "channels/beta/release.json",
       "channels/staging/release.json", "staging",
       "SECURITY ERROR: channels/staging/release.json was published for the channel \"beta\", "
       "not \"staging\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Realm realm(small_client(), "1.0.0");
    for (const char* channel : {"staging", "beta"}) {
      publish_client(realm.source(""), realm.service(""), std::string("2.0.0-") + channel,
                     with(kChunks, {"--channel", channel}));
    }
    fs::copy_file(realm.service(c.from), realm.service(c.to),
                  fs::copy_options::overwrite_existing);
    fs::copy_file(realm.service(c.from + ".sig"), realm.service(c.to + ".sig"),
                  fs::copy_options::overwrite_existing);
    const auto client_before = folder_state(realm.client_dir());
    const patch::SyncResult result = sync_on(realm, c.channel);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, c.error);
    EXPECT_FALSE(fs::exists(realm.data_dir() + "/Quor/release_serials.json"))
        << "a refused release records nothing";
    EXPECT_FALSE(fs::exists(realm.client("engine.exe")));
  }
}

// Publishing live again -- with --keep 1 -- removes no document a channel's release names: a
// launcher set to staging installs it afterwards, and staging's files are as they were.
TEST(ReleaseChannel, ALiveBuildLeavesTheChannelsItDoesNotPublish) {
  Realm realm(small_client(), "1.0.0");
  fs::remove_all(realm.source(""));
  make_client(realm.source(""), staging_client());
  publish_client(realm.source(""), realm.service(""), "1.1.0-rc1",
                 with(kChunks, {"--channel", "staging"}));
  const auto channel_before = folder_state(realm.service("channels"));
  fs::remove_all(realm.source(""));
  make_client(realm.source(""), small_client());
  publish_client(realm.source(""), realm.service(""), "1.0.1", with(kChunks, {"--keep", "1"}));
  EXPECT_EQ(folder_state(realm.service("channels")), channel_before);
  const patch::SyncResult result = sync_on(realm, "staging");
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.game_version, "1.1.0-rc1");
  const patch::SyncResult live = sync_on(realm, "live");
  ASSERT_TRUE(live.ok) << live.error;
  EXPECT_EQ(live.game_version, "1.0.1");
}

}  // namespace
}  // namespace quor::test
