// The window's sync runner against a real realm (our publisher's tree served by nginx on
// loopback): the page events of a run, the installed version recorded after a good run only, the
// changelog dialog rule, and runs that end in an exception.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/install_offer.h"
#include "app/page_dispatcher.h"
#include "app/sync_runner.h"
#include "game/game_settings.h"
#include "support/realm_fixture.h"
#include "support/recording_page_host.h"
#include "support/temp_dir.h"
#include "support/test_package.h"

namespace fs = std::filesystem;
using quor::test::file_exists;
using quor::test::InstalledPageHost;
using quor::test::read_file;
using quor::test::Realm;
using quor::test::RecordingPageHost;
using quor::test::write_file;

namespace quor::app {
namespace {

// The dash and the guillemets are spelled as UTF-8 bytes, so the notice holds multi-byte
// characters that must come through the publisher, the release and the page event unchanged. Each
// hex escape ends at the first character that is no hex digit, which is why the s of "soon" can
// follow \xab directly.
const std::string kNotice = "Maintenance at 18:00 \xe2\x80\x94 \xc2\xabsoon\xc2\xbb";

// The members of every telemetry event and the JSON type each must have.
enum class Kind { string, boolean, floating, signed_integer, unsigned_integer };
// The one list that expect_complete_telemetry checks against: a member added to the telemetry
// event must be added here too, or the size check fails. The "failure" member is left out on
// purpose of the complete form, so events that carry one cannot be passed to that check.
const std::vector<std::pair<std::string, Kind>>& telemetry_members() {
  static const std::vector<std::pair<std::string, Kind>> members = {
      {"type", Kind::string},
      {"first_install", Kind::boolean},
      {"phase", Kind::string},
      {"mbps", Kind::floating},
      {"active_streams", Kind::signed_integer},
      {"files_done", Kind::unsigned_integer},
      {"files_total", Kind::unsigned_integer},
      {"chunks_done", Kind::unsigned_integer},
      {"chunks_total", Kind::unsigned_integer},
      {"bytes_downloaded", Kind::unsigned_integer},
      {"bytes_download_total", Kind::unsigned_integer},
      {"bytes_raw_total", Kind::unsigned_integer},
      {"bytes_saved_delta", Kind::unsigned_integer},
      {"bytes_resumed", Kind::unsigned_integer},
      {"current_file", Kind::string},
      {"game_version", Kind::string},
      {"error", Kind::string},
  };
  return members;
}

// Tells the number types apart by how the JSON value stores them, not by its printed text: 3.0 is
// floating, 3 held as an unsigned value is unsigned, and -3 is a signed integer only.
bool has_kind(const Json& value, Kind kind) {
  switch (kind) {
    case Kind::string: return value.is_string();
    case Kind::boolean: return value.is_boolean();
    case Kind::floating: return value.is_number_float();
    // The library's is_number_integer also accepts unsigned values, so this kind alone would not
    // notice a signed field stored as unsigned. The record test below adds its own check with a
    // negative number.
    case Kind::signed_integer: return value.is_number_integer();
    case Kind::unsigned_integer: return value.is_number_unsigned();
  }
  // Reached only with a value outside the enum; it gives the function a result on that path as
  // well.
  return false;
}

// Equal size together with the presence of each listed key means the event has exactly these
// members: a missing one and an extra one both fail.
void expect_complete_telemetry(const Json& event) {
  EXPECT_EQ(event.size(), telemetry_members().size()) << event.dump();
  for (const auto& [key, kind] : telemetry_members()) {
    // An ASSERT in a helper leaves only the helper, not the calling test. That is enough here: it
    // stops at() below from throwing on the missing key.
    ASSERT_TRUE(event.contains(key)) << key << " in " << event.dump();
    EXPECT_TRUE(has_kind(event.at(key), kind)) << key << " in " << event.dump();
  }
}

// The counters get different values, 1 to 8 with the largest 64-bit number among them, so two
// fields swapped in make_telemetry_event would show in the dumped text. The expected text lists
// the keys alphabetically because the JSON object keeps them sorted.
TEST(TelemetryEvent, CarriesEveryFieldOfTheRecordWithItsOwnType) {
  patch::TelemetryEvent record;
  record.phase = "downloading";
  record.mbps = 3.0;
  record.active_streams = -3;
  record.files_done = 1;
  record.files_total = 2;
  record.chunks_done = 3;
  record.chunks_total = 4;
  record.bytes_downloaded = 5;
  record.bytes_download_total = 6;
  record.bytes_raw_total = 7;
  // The largest unsigned 64-bit value must print as 18446744073709551615. Through a signed integer
  // it would become -1, and through a double it would lose its last digits.
  record.bytes_saved_delta = std::numeric_limits<std::uint64_t>::max();
  record.bytes_resumed = 8;
  record.current_file = "maps/ch\xc3\xa2teau.map";
  record.game_version = "1.4.2";
  record.error = "none";
  const Json event = make_telemetry_event(record, true);
  expect_complete_telemetry(event);
  // Closes the gap left by has_kind: -3 has to stay signed, since as an unsigned 32-bit value it
  // would read 4294967293.
  EXPECT_FALSE(event.at("active_streams").is_number_unsigned());
  EXPECT_EQ(event.dump(),
            "{\"active_streams\":-3,\"bytes_download_total\":6,\"bytes_downloaded\":5,"
            "\"bytes_raw_total\":7,\"bytes_resumed\":8,\"bytes_saved_delta\":18446744073709551615,"
            "\"chunks_done\":3,"
            "\"chunks_total\":4,\"current_file\":\"maps/ch\xc3\xa2teau.map\",\"error\":\"none\","
            "\"files_done\":1,\"files_total\":2,\"first_install\":true,\"game_version\":\"1.4.2\","
            "\"mbps\":3.0,\"phase\":\"downloading\",\"type\":\"telemetry\"}");
}

TEST(ChangelogEvent, TheDialogIsDueOnlyForANewNonEmptyLatestVersion) {
  struct Case {
    Json document;
    std::string last_seen;
    bool show_modal;
  };
  // The rule in these rows is that "latest" is not empty and differs from the version last seen.
  // It is a comparison for equality, not for order: "1.4.2 " with a trailing space counts as
  // another version, so the dialog is due.
  const Case cases[] = {
      {{{"latest", "1.4.2"}}, "", true},
      {{{"latest", "1.4.2"}}, "1.4.1", true},
      {{{"latest", "1.4.2"}}, "1.4.2", false},
      {{{"latest", "1.4.2"}}, "1.4.2 ", true},  // byte for byte
      {{{"latest", ""}}, "1.4.2", false},
      {{{"latest", ""}}, "", false},
      {{{"entries", Json::array()}}, "", false},  // no "latest"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(changelog_shows_modal(c.document, c.last_seen), c.show_modal)
        << c.document.dump() << " seen " << c.last_seen;
  }
  // A "latest" that is a number is not treated like a missing one: the JSON type error reaches the
  // caller. In a run such an exception has to be caught by the runner, as the test of runs that
  // end in an exception shows for another member.
  EXPECT_THROW(changelog_shows_modal({{"latest", 5}}, ""), Json::exception);
  // The event builder gets the decision as its last argument, so a caller has to ask
  // changelog_shows_modal first and pass the answer on.
  EXPECT_EQ(make_changelog_event({{"latest", "2"}}, "notice", true),
            Json({{"type", "changelog"},
                  {"changelog", {{"latest", "2"}}},
                  {"urgent_notice", "notice"},
                  {"show_modal", true}}));
}

// An install question whose check failed says why in the player's words, as a failed run does;
// one whose check ran carries no failure.
TEST(InstallOfferEvent, ACheckThatFailedIsToldInThePlayersWords) {
  // No realm is contacted here: the report is filled by hand with an engine text, and the kind and
  // the headline have to be derived from that. The raw text stays in "error" beside them.
  patch::CheckReport failed;
  failed.error = "Failed fetching release.json: HTTP request failed (winerr=7)";
  const Json offer = make_install_offer_event("/home/player/Games/OSMARIND", failed, true, 1u << 30);
  EXPECT_EQ(offer.at("error"), failed.error) << "the engine's text, for a report";
  ASSERT_TRUE(offer.contains("failure")) << offer.dump();
  EXPECT_EQ(offer.at("failure").at("kind"), "service_unreachable");
  EXPECT_EQ(offer.at("failure").at("headline"), "The patch service cannot be reached.");
  EXPECT_TRUE(offer.at("fits").get<bool>()) << "a size not known does not stop the install";

  patch::CheckReport checked;
  checked.ok = true;
  checked.download_bytes = 1000;
  checked.space_needed = 4096;
  const Json good = make_install_offer_event("/home/player/Games/OSMARIND", checked, true, 1u << 30);
  EXPECT_EQ(good.at("error"), "");
  // The page can take the presence of "failure" as the sign of a failed check, so a good check
  // must leave the member out and not send it empty.
  EXPECT_FALSE(good.contains("failure")) << good.dump();
}

TEST(LauncherNoticeEvent, CarriesTheVersionAndTheTextAsTheUtf8ThePageCanRead) {
  EXPECT_EQ(make_launcher_notice_event("2.1.9", "Quor_Launcher 2.1.9 is available"),
            Json({{"type", "launcherNotice"},
                  {"version", "2.1.9"},
                  {"text", "Quor_Launcher 2.1.9 is available"}}));
  // A Linux path is any bytes: a folder named in Latin-1 still gives an event the page reads.
  const Json event = make_launcher_notice_event("2.1.9\xff", "may not replace /opt/caf\xe9/x");
  EXPECT_EQ(event.at("version"), "2.1.9\xef\xbf\xbd");
  EXPECT_EQ(event.at("text"), "may not replace /opt/caf\xef\xbf\xbd/x");
  // The library's dump throws by default on a string that is not valid UTF-8, so the replacement
  // has to be done before the event is turned into text for the page.
  EXPECT_NO_THROW(event.dump());
}

// A published realm, the launcher's preferences pointing at it, and a page host whose "UI
// thread" is the test thread.
class SyncRunnerTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the realm already has its folder and its
  // address here. The three values are set under one lock, so that another thread taking the same
  // mutex sees them together.
  SyncRunnerTest() {
    AppState& state = app_state();
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    state.launcher_config.client_dir = realm_.client_dir();
    state.launcher_config.patch_base_url = realm_.base_url();
    // The player said Install for the empty folder (install_offer.h).
    state.install_approved_folder = realm_.client_dir();
  }

  void set_last_seen_changelog(const std::string& version) {
    AppState& state = app_state();
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    state.launcher_config.last_seen_changelog = version;
  }
  // Returns a copy made under the lock. The caller must not hold config_mutex already, as it is a
  // plain mutex and cannot be locked twice by one thread.
  std::string installed_version() {
    AppState& state = app_state();
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    return state.launcher_config.installed_version;
  }
  // Starts a run and lets the page take its events until the run is over.
  std::vector<Json> run(bool force = false) {
    // The host keeps the events of all runs in one growing list. Its length before the start marks
    // where this run's events begin: with 12 events before and 20 after, the last 8 are returned.
    const std::size_t before = host_.events().size();
    start_sync_thread(force);
    // The test thread plays the UI thread, so it has to go on taking wake-ups while the run works;
    // merely sleeping until the flag falls would deliver nothing to the page.
    EXPECT_TRUE(host_.pump_until([] { return !app_state().sync_running.load(); }));
    host_.pump_until([] { return true; });  // the last wake-up
    const std::vector<Json> events = host_.events();
    return {events.begin() + static_cast<std::ptrdiff_t>(before), events.end()};
  }
  // Keeps the order of the events, so front() and back() of the result are the first and the last
  // event of that type.
  static std::vector<Json> of_type(const std::vector<Json>& events, const std::string& type) {
    std::vector<Json> matching;
    for (const Json& event : events) {
      if (event.at("type") == type) matching.push_back(event);
    }
    return matching;
  }
  // The preferences as saved on disk. Tests compare this file and the values in memory separately,
  // since a run could change one without the other.
  std::string config_file() const { return realm_.data_dir() + "/Quor/launcher_config.json"; }

  // The order of these three members matters: the constructor body needs the realm, and installed_
  // is made from host_, so it must be built after it and is destroyed before it.
  Realm realm_{test::small_client(), "1.4.2",
               {"--chunk-size", "65536", "--urgent-notice", kNotice}};
  RecordingPageHost host_;
  InstalledPageHost installed_{host_};
};

TEST_F(SyncRunnerTest, AGoodRunReportsEveryStepAndRecordsTheInstalledVersion) {
  const std::vector<Json> events = run();
  const std::vector<Json> telemetry = of_type(events, "telemetry");
  ASSERT_FALSE(telemetry.empty());
  for (const Json& event : telemetry) expect_complete_telemetry(event);
  EXPECT_EQ(telemetry.front().at("phase"), "checking");
  EXPECT_EQ(telemetry.back().at("phase"), "ready") << telemetry.back().dump();
  EXPECT_EQ(telemetry.back().at("game_version"), "1.4.2");
  // The three counts adding up to the whole means that a good run sends no event of another type,
  // such as an install question or a launcher notice.
  EXPECT_EQ(of_type(events, "telemetry").size() + of_type(events, "changelog").size() +
                of_type(events, "channels").size(),
            events.size());
  // The release lists no channels: the page is told so, once, after the run.
  ASSERT_EQ(of_type(events, "channels").size(), 1u);
  EXPECT_EQ(of_type(events, "channels")[0].at("channels"), Json::array());

  const std::vector<Json> changelogs = of_type(events, "changelog");
  ASSERT_EQ(changelogs.size(), 1u);
  // The changelog's file is found through the release's own changelog_url, so the test compares
  // against the document this release names.
  const Json release = Json::parse(read_file(realm_.service("release.json")));
  EXPECT_EQ(changelogs[0].at("changelog"),
            Json::parse(read_file(realm_.service(release.at("changelog_url")))));
  EXPECT_EQ(changelogs[0].at("urgent_notice"), kNotice);
  EXPECT_EQ(changelogs[0].at("show_modal"), true);

  EXPECT_EQ(read_file(realm_.client("maps/castle.map")), read_file(realm_.source("maps/castle.map")));
  // The version is checked in memory and then in the saved file, because the next start of the
  // launcher has only the file to go by.
  EXPECT_EQ(installed_version(), "1.4.2");
  EXPECT_EQ(Json::parse(read_file(config_file())).at("installed_version"), "1.4.2");
}

// A player who minimised the window hears from the desktop when an install or an update has
// finished, and never of a run that changed nothing, nor while looking at the window; the
// taskbar shows each download from start to end and nothing once the run is over.
TEST_F(SyncRunnerTest, AFinishedInstallOrUpdateIsNotifiedOnlyWhileTheWindowIsMinimised) {
  struct Step {
    const char* name;
    const char* publish;  // a release to publish first, or null
    bool minimised;
    std::vector<RecordingPageHost::Dialog> told;
  };
  // The steps build on each other and cannot be reordered: the first needs the empty client
  // folder, the second finds version 1.4.2 in place, and the last two each update what the step
  // before left.
  const std::vector<Step> steps = {
      {"the first install", nullptr, true, {{"OSMARIND is ready to play", "The game 1.4.2 is installed."}}},
      {"nothing to do", nullptr, true, {}},
      {"an update watched", "1.4.3", false, {}},
      {"an update", "1.4.4", true,
       {{"OSMARIND is ready to play", "The update to version 1.4.4 is installed."}}},
  };
  std::vector<test::FixtureFile> files = test::small_client();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.publish != nullptr) {
      // The seed change adds up over the steps: the first file has its original seed plus 100 in
      // 1.4.3 and plus 200 in 1.4.4. Each release therefore differs from the one installed and
      // gives the run something to download.
      files[0].seed += 100;  // the first file changes with each release
      realm_.republish(files, step.publish);
    }
    if (step.minimised) host_.minimize();
    // The window's state carries over from step to step, so it is set both ways. Without the
    // restore, the watched update would still run with the window minimised by the steps before
    // it.
    if (!step.minimised) host_.post_restore();
    const std::size_t told_before = host_.notifications().size();
    const std::size_t shown_before = host_.taskbar_progress().size();
    const std::vector<Json> telemetry = of_type(run(), "telemetry");
    ASSERT_FALSE(telemetry.empty());
    EXPECT_EQ(telemetry.back().at("phase"), "ready") << telemetry.back().dump();
    const std::vector<RecordingPageHost::Dialog> all = host_.notifications();
    // Must be an ASSERT: the loop below indexes the new notifications by the expected count and
    // would read past the end if fewer had come.
    ASSERT_EQ(all.size() - told_before, step.told.size());
    for (std::size_t i = 0; i < step.told.size(); ++i) {
      EXPECT_EQ(all[told_before + i].caption, step.told[i].caption);
      EXPECT_EQ(all[told_before + i].text, step.told[i].text);
    }
    const std::vector<double> all_shown = host_.taskbar_progress();
    const std::vector<double> shown(all_shown.begin() + static_cast<std::ptrdiff_t>(shown_before),
                                    all_shown.end());
    // The step is recognised by its name, so a change of that text in the table has to be made
    // here too. The conversion to a string compares the characters; two plain char pointers would
    // be compared by address.
    if (std::string(step.name) == "nothing to do") {
      EXPECT_TRUE(shown.empty()) << "no download, no progress";
      continue;
    }
    // Two entries are the least the checks below can work with: the last one, which clears the
    // bar, and the one before it, read at size minus 2.
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown.back(), -1.0) << "nothing left on the taskbar after the run";
    // The last entry is left out, since -1 lies outside the range and would count as a step back.
    // For 0, 0.4, 1, -1 the loop checks the first three.
    for (std::size_t i = 0; i + 1 < shown.size(); ++i) {
      EXPECT_GE(shown[i], 0.0);
      EXPECT_LE(shown[i], 1.0);
      if (i > 0) {
        EXPECT_GE(shown[i], shown[i - 1]) << "the bar only goes forward";
      }
    }
    EXPECT_EQ(shown[shown.size() - 2], 1.0) << "full while the files are put in place";
  }
}

// A folder without a game: the run only checks what an install would take and asks, nothing is
// downloaded or written there; the player's Install for that folder brings the game, with just
// what the question said.
TEST_F(SyncRunnerTest, WithoutAGameTheRunAsksFirstAndInstallBringsIt) {
  {
    // Takes back the approval that the fixture's constructor gave. The braces around this end the
    // lock before the run starts; later calls such as installed_version() lock the same mutex on
    // this thread.
    AppState& state = app_state();
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    state.install_approved_folder.clear();
  }
  const std::vector<Json> asked = run();
  const std::vector<Json> offers = of_type(asked, "installOffer");
  ASSERT_EQ(offers.size(), 1u) << Json(asked).dump();
  // The question is the run's only event: no telemetry, no changelog and no channel list go with
  // it.
  EXPECT_EQ(asked.size(), 1u) << "no run's step: " << Json(asked).dump();
  const Json& offer = offers[0];
  EXPECT_EQ(offer.at("folder"), realm_.client_dir());
  EXPECT_EQ(offer.at("game_version"), "1.4.2");
  EXPECT_EQ(offer.at("error"), "");
  EXPECT_TRUE(offer.at("free_known").get<bool>());
  EXPECT_TRUE(offer.at("fits").get<bool>());
  // The space asked for must cover the plain size of the listed files but may exceed it by less
  // than 4096 * 16 = 65536 bytes, which leaves room for rounding without tying the test to an
  // exact figure.
  std::uint64_t listed = 0;
  for (const test::FixtureFile& file : test::small_client()) listed += file.size;
  EXPECT_GE(offer.at("space_needed").get<std::uint64_t>(), listed);
  EXPECT_LT(offer.at("space_needed").get<std::uint64_t>(), listed + 4096 * 16);
  EXPECT_EQ(realm_.nginx().request_count("/chunks/"), 0) << "nothing downloaded before Install";
  EXPECT_TRUE(fs::is_empty(realm_.client_dir()));
  EXPECT_FALSE(file_exists(config_file())) << "nothing recorded";

  // An Install for another folder than the game's (a page behind the times) brings nothing.
  dispatch_page_message(R"({"action":"installGame","folder":"/elsewhere"})");
  EXPECT_FALSE(app_state().sync_running.load());
  EXPECT_TRUE(fs::is_empty(realm_.client_dir()));

  // run() cannot be used here, because it starts a run itself; this one has to be started by the
  // page's message. The slicing of the event list is therefore repeated by hand.
  const std::size_t before = host_.events().size();
  dispatch_page_message(Json({{"action", "installGame"}, {"folder", realm_.client_dir()}}).dump());
  EXPECT_TRUE(host_.pump_until([] { return !app_state().sync_running.load(); }));
  host_.pump_until([] { return true; });
  const std::vector<Json> all = host_.events();
  const std::vector<Json> installed(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  const std::vector<Json> telemetry = of_type(installed, "telemetry");
  ASSERT_FALSE(telemetry.empty());
  EXPECT_EQ(telemetry.back().at("phase"), "ready") << telemetry.back().dump();
  EXPECT_EQ(installed_version(), "1.4.2");
  // The comparison of bytes holds because the check before Install showed that no chunk had been
  // requested until then: what nginx has sent from there belongs to this install.
  EXPECT_EQ(realm_.nginx().body_bytes_sent_between("/chunks/", 0),
            offer.at("download_bytes").get<std::uint64_t>())
      << "the question told what the install downloaded";
  // Installed now: the next run updates by itself.
  EXPECT_TRUE(of_type(run(), "installOffer").empty());
}

// The default folder, or one the player typed, is not there yet: it is there for the check and
// its free space, and gone again after the question, so a player who then chooses another folder
// (or none) finds nothing left behind; Install makes it.
TEST_F(SyncRunnerTest, AFolderMadeForTheQuestionIsTakenAwayUntilInstall) {
  // The path lies inside the realm's empty client folder and does not exist yet. The realm's own
  // folder would not do, as it is there from the start.
  const std::string folder = realm_.client_dir() + "/OSMARIND";
  {
    AppState& state = app_state();
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    state.install_approved_folder.clear();
    state.launcher_config.client_dir = folder;
  }
  const std::vector<Json> offers = of_type(run(), "installOffer");
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].at("folder"), folder);
  EXPECT_EQ(offers[0].at("error"), "");
  EXPECT_TRUE(offers[0].at("free_known").get<bool>());
  // The offer above still reports a known free space and no error, so the folder's removal must
  // come after the check and not prevent it.
  EXPECT_FALSE(fs::exists(folder)) << "left behind by the question";

  // The message names the folder although it is gone again: the approval goes by the path, and the
  // run that follows has to create the folder anew.
  dispatch_page_message(Json({{"action", "installGame"}, {"folder", folder}}).dump());
  EXPECT_TRUE(host_.pump_until([] { return !app_state().sync_running.load(); }));
  host_.pump_until([] { return true; });
  EXPECT_EQ(installed_version(), "1.4.2");
  for (const test::FixtureFile& file : test::small_client()) {
    EXPECT_TRUE(fs::is_regular_file(folder + "/" + file.path)) << file.path;
  }
}

TEST_F(SyncRunnerTest, EveryEventSaysWhetherTheRunInstallsTheGameIntoAFolderWithoutIt) {
  struct Case {
    const char* name;
    bool first_install;
  };
  // The realm's client folder starts empty; after the first run it holds the game.
  const Case cases[] = {{"empty folder", true}, {"installed game", false}};
  // The second case relies on the run of the first, which leaves the game in the folder. Each pass
  // makes exactly one run, so the rows must stay in this order.
  for (const Case& c : cases) {
    const std::vector<Json> telemetry = of_type(run(), "telemetry");
    ASSERT_FALSE(telemetry.empty()) << c.name;
    // The answer has to be settled before the first event and kept to the last: files already put
    // in place by the same run must not turn a first install into an update halfway.
    for (const Json& event : telemetry) {
      EXPECT_EQ(event.at("first_install"), c.first_install) << c.name << ": " << event.dump();
    }
    EXPECT_EQ(telemetry.back().at("phase"), "ready") << c.name;
  }
}

TEST_F(SyncRunnerTest, TheChangelogDialogIsAskedForOnlyForAVersionNotYetSeen) {
  struct Case {
    std::string last_seen;
    bool show_modal;
  };
  const Case cases[] = {{"", true}, {"1.4.1", true}, {"1.4.2", false}};
  // Only the first pass installs anything. The other two find the game up to date and still have
  // to send one changelog event each; what changes is just whether the dialog is due.
  for (const Case& c : cases) {
    set_last_seen_changelog(c.last_seen);
    const std::vector<Json> changelogs = of_type(run(), "changelog");
    ASSERT_EQ(changelogs.size(), 1u) << c.last_seen;
    EXPECT_EQ(changelogs[0].at("show_modal"), c.show_modal) << c.last_seen;
  }
}

TEST_F(SyncRunnerTest, AFailedRunLeavesThePreferencesAsTheyWere) {
  // The file is later compared byte for byte, so even saving the same version again in another
  // layout, or with further members, would count as a change.
  const std::string saved = "{\n  \"installed_version\": \"0.9.0\"\n}";
  write_file(config_file(), saved);
  {
    AppState& state = app_state();
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    state.launcher_config.installed_version = "0.9.0";
  }
  // The release is accepted, then the file lists are gone: the run fails after it knows the
  // release's game version.
  const Json release = Json::parse(read_file(realm_.service("release.json")));
  // A release need not list all three addresses, and at() throws for a missing key, so each is
  // looked up first. Removing just one would not do if the run could fall back on another.
  for (const char* member : {"manifest_url", "manifest_zst_url", "verify_zst_url"}) {
    if (release.contains(member)) fs::remove(realm_.service(release.at(member)));
  }
  const std::vector<Json> telemetry = of_type(run(), "telemetry");
  ASSERT_FALSE(telemetry.empty());
  EXPECT_EQ(telemetry.back().at("phase"), "error");
  EXPECT_NE(telemetry.back().at("error"), "");
  // The version of the refused update is in the event, yet the preferences keep 0.9.0: knowing the
  // release's version and recording it as installed are separate steps.
  EXPECT_EQ(telemetry.back().at("game_version"), "1.4.2");
  EXPECT_EQ(read_file(config_file()), saved);
  EXPECT_EQ(installed_version(), "0.9.0");
}

TEST_F(SyncRunnerTest, AnExceptionEndsTheRunWithAnErrorEventAndTheNextRunCanStart) {
  struct Case {
    const char* name;
    std::function<void()> break_run;
    std::function<void()> mend_run;
    std::string error_part;  // what the failure event's text contains
  };
  // The intact release is read before the first case breaks it, and the mending lambda writes this
  // copy back.
  const Json release = Json::parse(read_file(realm_.service("release.json")));
  const Case cases[] = {
      {"a member of the wrong type in the release",
       [&] { realm_.edit_release([](Json& r) { r["changelog_url"] = 5; }); },
       [&] { realm_.edit_release([&](Json& r) { r = release; }); }, "type must be string"},
      {"something that is no standard exception", [&] { host_.throw_on_next_wakeup(); }, [] {},
       "Unexpected sync thread error."},
  };
  // Each case goes through four steps: break, a run that must fail, mend, a run that must succeed.
  // The second run shows that the exception left the runner able to start again.
  for (const Case& c : cases) {
    c.break_run();
    const std::vector<Json> telemetry = of_type(run(), "telemetry");
    ASSERT_FALSE(telemetry.empty()) << c.name;
    const Json& failure = telemetry.back();
    // The three members of a failure of the runner itself, and what the player is told of it.
    EXPECT_EQ(failure.size(), 4u) << c.name << ": " << failure.dump();
    EXPECT_EQ(failure.at("phase"), "error") << c.name;
    EXPECT_NE(failure.at("error").get<std::string>().find(c.error_part), std::string::npos)
        << c.name << ": " << failure.dump();
    EXPECT_EQ(failure.at("failure").at("kind"), "other") << c.name;
    // Zero means that no further try is announced: a failure of kind "other" is not something
    // waiting would mend, unlike a service that cannot be reached.
    EXPECT_EQ(failure.at("failure").at("retry_in_sec"), 0) << c.name;
    EXPECT_EQ(installed_version(), "") << c.name;

    c.mend_run();
    const std::vector<Json> next = of_type(run(), "telemetry");
    ASSERT_FALSE(next.empty()) << c.name;
    EXPECT_EQ(next.back().at("phase"), "ready") << c.name;
    EXPECT_EQ(installed_version(), "1.4.2") << c.name;
    {
      AppState& state = app_state();
      const std::lock_guard<std::mutex> lock(state.config_mutex);
      // The good run has just recorded 1.4.2. Clearing it lets the next case see that its failed
      // run records nothing; otherwise the check for an empty version would fail on the old value.
      state.launcher_config.installed_version.clear();
    }
  }
}

// Start must refuse before it creates anything: neither the running flag is set nor a thread left
// that the shut down would have to join.
TEST_F(SyncRunnerTest, NoRunStartsOnceShutDownHasBegun) {
  app_state().shutting_down = true;
  start_sync_thread(false);
  EXPECT_FALSE(app_state().sync_running.load());
  EXPECT_FALSE(app_state().sync_thread.joinable());
}

// The road of a player whose realm publishes its client folder as it is, setting.ini among its
// files: the first run installs the realm's three lines, the settings page saves the player's
// choices into the file, and neither the next start's run nor a forced full check puts the
// realm's lines back.
TEST(SyncRunnerRoad, SettingsSavedOnThePageStayThroughTheNextRuns) {
  Realm realm{test::small_client(), "1.4.2"};
  const std::string realm_settings = "[Display]\r\nWidth=1024\r\nHeight=768\r\n";
  write_file(realm.source("setting.ini"), realm_settings);
  // The file is written into the realm's source folder after the first publication, so a second
  // one is needed for the release to list setting.ini.
  realm.republish_source("1.4.2");
  RecordingPageHost host;
  InstalledPageHost installed(host);
  AppState& state = app_state();
  {
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    state.launcher_config.client_dir = realm.client_dir();
    state.launcher_config.patch_base_url = realm.base_url();
    state.install_approved_folder = realm.client_dir();
  }
  // Returns the last telemetry event of the whole list, not of a slice. The count taken before
  // makes sure the run added at least one; otherwise an older run's "ready" could pass for this
  // one's.
  const auto run = [&host](bool force) {
    const std::size_t before = host.events_of_type("telemetry").size();
    start_sync_thread(force);
    EXPECT_TRUE(host.pump_until([] { return !app_state().sync_running.load(); }));
    host.pump_until([] { return true; });
    const std::vector<Json> telemetry = host.events_of_type("telemetry");
    EXPECT_GT(telemetry.size(), before);
    return telemetry.back();
  };
  ASSERT_EQ(run(false).at("phase"), "ready");
  ASSERT_EQ(read_file(realm.client("setting.ini")), realm_settings);

  host.post_page_message(R"({"action":"saveSettings","data":{"preset":"medium","width":1920,)"
                         R"("height":1080,"fps_cap":144,"chat_font_size":15}})");
  // The message is only posted above; this one pump lets the test thread, as the UI thread, take
  // it before the file is read.
  host.pump_until([] { return true; });
  const std::string saved = read_file(realm.client("setting.ini"));
  ASSERT_NE(saved, realm_settings);
  // The realm's file has three lines, so at least forty show that the page wrote out a full
  // settings file and did not just patch the width and the height.
  ASSERT_GE(std::count(saved.begin(), saved.end(), '\n'), 40) << saved;
  ASSERT_NE(saved.find("RESOLUTIONWIDTH=1920"), std::string::npos) << saved;

  // The ordinary run may go by what it knows of the files, while the forced one checks them in
  // full. Both have to accept the player's file, and zero chunks means neither wanted to replace
  // it.
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced full check" : "the next start");
    const Json last = run(force);
    EXPECT_EQ(last.at("phase"), "ready") << last.dump();
    EXPECT_EQ(last.at("chunks_total"), 0) << "nothing to repair: " << last.dump();
    EXPECT_EQ(read_file(realm.client("setting.ini")), saved);
  }
  EXPECT_EQ(game::read_game_settings(realm.client_dir()).width, 1920);
}

TEST(SyncRunnerHandover, ARunThatHandsOverToANewLauncherClosesTheWindowAndRecordsNothing) {
  test::TempDir work("quor-runner-handover");
  // The published launcher is a script: the swap process it becomes ends at once.
  const std::string new_launcher = work / "published/Quor_Launcher";
  write_file(new_launcher, "#!/bin/sh\nexit 0\n");
  Realm realm{test::small_client(), "2.0.0",
              {"--chunk-size", "65536", "--launcher", new_launcher, "--launcher-version", "2.1.9",
               "--launcher-url", "http://unused.invalid/Quor_Launcher", "--skip-url-check"}};
  // The address of the launcher is put in only now, because the realm's base address is not known
  // until the realm exists. The one given to the publisher ends in .invalid, a name reserved never
  // to resolve, so a run that used it would fail.
  realm.edit_release([&](Json& release) {
    release["launcher_url_linux"] = realm.base_url() + "/launcher/linux-x64/Quor_Launcher";
  });
  RecordingPageHost host;
  InstalledPageHost installed(host);
  const std::string running = work / "Quor_Launcher";
  // Any content will do for the running launcher as long as it differs from the published one;
  // module_path below tells the runner that this file is the one to replace.
  write_file(running, "the launcher that runs now");
  AppState& state = app_state();
  state.module_path = running;
  {
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    state.launcher_config.client_dir = realm.client_dir();
    state.launcher_config.patch_base_url = realm.base_url();
    state.install_approved_folder = realm.client_dir();
  }

  start_sync_thread(false);
  ASSERT_TRUE(host.pump_until([] { return !app_state().sync_running.load(); }));
  host.pump_until([] { return true; });
  EXPECT_EQ(host.closes_posted(), 1);
  const std::vector<Json> telemetry = host.events_of_type("telemetry");
  ASSERT_FALSE(telemetry.empty());
  // The run's last phase is the handover and not "ready": the game's files are left to the new
  // launcher, so neither a changelog nor an installed version may follow.
  EXPECT_EQ(telemetry.back().at("phase"), "self_updating");
  EXPECT_TRUE(host.events_of_type("changelog").empty());
  {
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    EXPECT_EQ(state.launcher_config.installed_version, "");
  }
  EXPECT_FALSE(file_exists(realm.data_dir() + "/Quor/launcher_config.json"));
  // The new launcher is staged in the data folder under its own name, with the published bytes
  // unchanged.
  EXPECT_EQ(read_file(realm.data_dir() + "/Quor/Quor_Launcher.staged"), read_file(new_launcher));
}

// A realm that offers launcher 2.1.9 to a launcher a package manager keeps (dpkg's record of a
// root of the test's own names it): the run never hands over, and the page is told of the new
// version until the player dismisses the notice.
TEST(SyncRunnerLockedLauncher, TheRunGoesOnAndThePageIsToldOfTheNewLauncherUntilDismissed) {
  test::TempDir work("quor-runner-locked");
  const std::string new_launcher = work / "published/Quor_Launcher";
  write_file(new_launcher, "#!/bin/sh\nexit 0\n");
  Realm realm{test::small_client(), "2.0.0",
              {"--chunk-size", "65536", "--launcher", new_launcher, "--launcher-version", "2.1.9",
               "--launcher-url", "http://unused.invalid/Quor_Launcher", "--skip-url-check"}};
  realm.edit_release([&](Json& release) {
    release["launcher_url_linux"] = realm.base_url() + "/launcher/linux-x64/Quor_Launcher";
  });
  const std::string packages = work / "packages";
  // dpkg keeps one .list file for each package, with the absolute paths it installed. The path in
  // it is taken relative to the test's root, so it matches the running launcher at packages plus
  // /usr/bin/Quor_Launcher.
  write_file(packages + "/var/lib/dpkg/info/quor-launcher.list", "/usr/bin/Quor_Launcher\n");
  const std::string running = packages + "/usr/bin/Quor_Launcher";
  write_file(running, "the launcher that runs now");
  // Has to stay alive for the whole test, as each run below needs the package lookup to go to the
  // test's folder and not to the machine's own records.
  const test::ScopedPackageRoot package_root(packages);
  RecordingPageHost host;
  InstalledPageHost installed(host);
  AppState& state = app_state();
  state.module_path = running;
  {
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    state.launcher_config.client_dir = realm.client_dir();
    state.launcher_config.patch_base_url = realm.base_url();
    state.install_approved_folder = realm.client_dir();
  }
  const auto set_dismissed = [&](const std::string& version) {
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    state.launcher_config.dismissed_launcher_notice = version;
  };
  const auto run = [&] {
    const std::size_t before = host.events().size();
    start_sync_thread(false);
    EXPECT_TRUE(host.pump_until([] { return !app_state().sync_running.load(); }));
    host.pump_until([] { return true; });
    const std::vector<Json> events = host.events();
    return std::vector<Json>(events.begin() + static_cast<std::ptrdiff_t>(before), events.end());
  };
  const auto notices = [](const std::vector<Json>& events) {
    std::vector<Json> found;
    for (const Json& event : events) {
      if (event.at("type") == "launcherNotice") found.push_back(event);
    }
    return found;
  };

  struct Case {
    std::string dismissed;  // the version the player dismissed before the run
    bool told;
  };
  // An older dismissal does not hide a newer launcher's notice.
  const Case cases[] = {{"", true}, {"2.1.8", true}, {"2.1.9 ", true}, {"2.1.9", false}};
  for (const Case& c : cases) {
    set_dismissed(c.dismissed);
    const std::vector<Json> events = run();
    // The host counts the closes since it was made, so zero after each pass covers the earlier
    // runs as well.
    EXPECT_EQ(host.closes_posted(), 0) << "the launcher stays open: " << c.dismissed;
    std::vector<Json> telemetry;
    for (const Json& event : events) {
      if (event.at("type") == "telemetry") telemetry.push_back(event);
    }
    ASSERT_FALSE(telemetry.empty());
    EXPECT_EQ(telemetry.back().at("phase"), "ready") << c.dismissed;
    for (const Json& event : telemetry) EXPECT_NE(event.at("phase"), "self_updating");
    const std::vector<Json> told = notices(events);
    // The notice has to come once per run, not once per telemetry event, and it must be there
    // before told[0] is read below.
    ASSERT_EQ(told.size(), c.told ? 1u : 0u) << "dismissed " << c.dismissed;
    if (c.told) {
      EXPECT_EQ(told[0].size(), 3u) << told[0].dump();
      EXPECT_EQ(told[0].at("version"), "2.1.9");
      EXPECT_EQ(told[0].at("text"),
                "Quor_Launcher 2.1.9 is available, but this launcher belongs to the package "
                "quor-launcher and does not update itself. Update it with your package manager "
                "(apt), or install the package's new version from where this one came.");
    }
  }
  {
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    EXPECT_EQ(state.launcher_config.installed_version, "2.0.0") << "a run like any other";
  }
  // No staged file means that the new launcher was not even prepared for the swap, rather than
  // prepared and then left unused.
  EXPECT_FALSE(file_exists(realm.data_dir() + "/Quor/Quor_Launcher.staged"));
  EXPECT_EQ(read_file(running), "the launcher that runs now");

  // The player dismisses it: from then on the runs say nothing of 2.1.9.
  set_dismissed("");
  dispatch_page_message(R"({"action":"ackLauncherNotice","version":"2.1.9"})");
  EXPECT_TRUE(notices(run()).empty());
  // The dismissal must also reach the saved preferences, or the notice would be back at the
  // launcher's next start.
  EXPECT_EQ(Json::parse(read_file(realm.data_dir() + "/Quor/launcher_config.json"))
                .at("dismissed_launcher_notice"),
            "2.1.9");
}

}  // namespace
}  // namespace quor::app
