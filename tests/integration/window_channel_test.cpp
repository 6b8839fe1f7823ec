// A tester moves the launcher's window to a release channel and back, as a player does it: the
// real window on a private X display, read and driven through the accessibility bus and real key
// presses, against the demo realm that also publishes a staging channel. Choosing Staging under
// Settings and applying it checks the game against the channel at once and installs its release;
// the window says which channel it follows; choosing Live brings the live release back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "patch/release/accepted_serials.h"
#include "quor/build_config.h"
#include "signing_key.h"
#include "support/background_process.h"
#include "support/nginx_server.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"
#include "support/window_driver.h"
#include "support/xvfb_display.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

ProcessOutput publish(const std::vector<std::string>& args) {
  return run_process(QUOR_PUBLISH_BINARY, args, {}, "", 120000);
}

TEST(LauncherWindowChannel, ATesterChoosesStagingAndGoesBackToLive) {
  if (!build_trusts_the_development_key()) {
    GTEST_SKIP() << "this build trusts another release key than the demo realm's";
  }
  XvfbDisplay display;
  TempDir root("quor-channel-window");
  const std::string build = build_dir();
  ASSERT_EQ(run_process("/bin/bash", {std::string(QUOR_SOURCE_DIR) + "/scripts/demo_realm.sh",
                                      "build", build, root.path()})
                .exit_code,
            0);
  const std::string service = root / "service";
  // The realm lists its staging channel for the settings page, and publishes a test build there:
  // one map changed, one added.
  ProcessOutput published =
      publish({"build", "--key", dev_key_file(), "--client", root / "realm-client", "--out",
               service, "--game-version", "1.0.0", "--chunk-size", "262144", "--list-channels",
               "staging"});
  ASSERT_EQ(published.exit_code, 0) << published.err;
  const std::string staging_client = root / "staging-client";
  fs::copy(root / "realm-client", staging_client, fs::copy_options::recursive);
  write_file(staging_client + "/maps/region_3.map", std::string(300000, 's'));
  write_file(staging_client + "/maps/arena.map", std::string(90000, 'a'));
  published = publish({"build", "--key", dev_key_file(), "--client", staging_client, "--out",
                       service, "--game-version", "1.1.0-rc1", "--chunk-size", "262144",
                       "--channel", "staging"});
  ASSERT_EQ(published.exit_code, 0) << published.err;
  NginxServer nginx(service);

  const std::string bus_socket = root / "session-bus";
  BackgroundProcess bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                         "--address=unix:path=" + bus_socket});
  ASSERT_TRUE(wait_until([&] { return fs::exists(bus_socket); }, std::chrono::seconds(30)));
  const std::string bus_address = "unix:path=" + bus_socket;
  const std::vector<std::pair<std::string, std::string>> on_display = {{"DISPLAY", display.name()}};
  const ScreenReader reader({{"DISPLAY", display.name()}, {"DBUS_SESSION_BUS_ADDRESS", bus_address}});

  const std::string home = root / "home";
  const std::string data = home + "/.local/share/Quor";
  const std::string config = data + "/launcher_config.json";
  const std::string client = root / "client";
  write_file(config, Json{{"patch_base_url", nginx.base_url()},
                          {"status_url", nginx.base_url() + "/api/status"},
                          {"client_dir", client},
                          {"last_seen_changelog", "1.0.0"}}
                         .dump(2));
  fs::create_directories(client);
  const std::string runtime = root / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const std::vector<std::string> session = {
      "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home, "LANG=C.UTF-8",
      "DISPLAY=" + display.name(), "DBUS_SESSION_BUS_ADDRESS=" + bus_address,
      "XDG_RUNTIME_DIR=" + runtime, "QUOR_PAGE_HOST_MODULE=" + build + "/quor_page_host_gtk.so"};
  const pid_t window =
      start_program({QUOR_LAUNCHER_BINARY}, session, home, root / "launcher.log");
  ASSERT_GT(window, 0);
  const auto log = [&] { return read_file(root / "launcher.log"); };
  const std::string window_id_search = "^OSMARIND Launcher$";
  const auto screenshot = [&](const std::string& name) {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the last paint
    const ProcessOutput found =
        run_process("/usr/bin/xdotool", {"search", "--name", window_id_search}, on_display);
    const std::string id = found.out.substr(0, found.out.find('\n'));
    EXPECT_EQ(run_process("/usr/bin/import", {"-window", id, artifacts_dir() + "/" + name},
                          on_display)
                  .exit_code,
              0)
        << name;
  };

  // Live first: the first start asks, the player says Install, the live release installs, no
  // channel is shown.
  ASSERT_TRUE(wait_until([&] { return reader.press("btnInstall"); }, std::chrono::seconds(120)))
      << log();
  EXPECT_TRUE(wait_until([&] { return preference(config, "installed_version") == "1.0.0"; },
                         std::chrono::seconds(180)))
      << log();
  Json page;
  EXPECT_TRUE(wait_until([&] { return play_ready(page = reader.read()); }, std::chrono::seconds(60)))
      << page.dump() << log();
  EXPECT_FALSE(showing(page, "channelName"));

  // Settings, the Release Channel list, "s" for Staging, Apply Settings.
  ASSERT_TRUE(reader.press("SETTINGS"));
  ASSERT_TRUE(wait_until([&] { return showing(reader.read(), "sChannel"); }, std::chrono::seconds(30)));
  ASSERT_TRUE(reader.focus("sChannel"));
  run_process("/usr/bin/xdotool", {"key", "--delay", "100", "s"}, on_display);
  screenshot("window_channel_chosen.png");
  ASSERT_TRUE(reader.press("btnSaveSettings"));

  // The run against staging starts at once and installs its build.
  EXPECT_TRUE(wait_until(
      [&] {
        return preference(config, "channel") == "staging" &&
               preference(config, "installed_version") == "1.1.0-rc1";
      },
      std::chrono::seconds(180)))
      << read_file(config) << log();
  EXPECT_EQ(read_file(client + "/maps/arena.map"), read_file(staging_client + "/maps/arena.map"));
  EXPECT_EQ(read_file(client + "/maps/region_3.map"),
            read_file(staging_client + "/maps/region_3.map"));
  // The channel's patch notes are news to the tester: What's New, read and dismissed (a screen
  // reader finds nothing behind it while it is open).
  EXPECT_TRUE(wait_until([&] { return showing(page = reader.read(), "btnModalAck"); },
                         std::chrono::seconds(60)))
      << page.dump();
  screenshot("window_channel_staging_news.png");
  EXPECT_TRUE(reader.press("btnModalAck"));
  EXPECT_TRUE(wait_until(
      [&] {
        page = reader.read();
        return play_ready(page) && read_text(page, "channelName") == "Staging" &&
               read_text(page, "cliVer") == "1.1.0-rc1";
      },
      std::chrono::seconds(60)))
      << page.dump();
  ASSERT_TRUE(reader.press("PLAY"));
  screenshot("window_channel_staging.png");
  ASSERT_TRUE(reader.press("SETTINGS"));

  // Back to live: "l" for Live, Apply; the live release again, the record of each kept apart.
  ASSERT_TRUE(reader.focus("sChannel"));
  run_process("/usr/bin/xdotool", {"key", "--delay", "100", "l"}, on_display);
  ASSERT_TRUE(reader.press("btnSaveSettings"));
  EXPECT_TRUE(wait_until(
      [&] {
        return preference(config, "channel") == "live" &&
               preference(config, "installed_version") == "1.0.0" &&
               !fs::exists(client + "/maps/arena.map");
      },
      std::chrono::seconds(180)))
      << read_file(config) << log();
  EXPECT_EQ(read_file(client + "/maps/region_3.map"),
            read_file(root / "realm-client/maps/region_3.map"));
  EXPECT_TRUE(wait_until(
      [&] {
        page = reader.read();
        if (showing(page, "btnModalAck")) reader.press("btnModalAck");  // live's notes, if news
        return play_ready(page) && !showing(page, "channelName");
      },
      std::chrono::seconds(60)))
      << page.dump();
  const auto record =
      patch::accepted_serials_from_text(read_file(data + "/release_serials.json")).by_key;
  const std::string key = publish::SigningKey::load(dev_key_file()).public_hex();
  EXPECT_EQ(record.at(key), 2u);
  EXPECT_EQ(record.at(key + "/staging"), 1u);

  ASSERT_EQ(::kill(window, SIGTERM), 0);
  const int code = wait_for_exit(window, std::chrono::seconds(20));
  if (code == -1) {
    ::kill(-window, SIGKILL);
    wait_for_exit(window, std::chrono::seconds(10));
  }
  EXPECT_EQ(code, 0) << log();
}

}  // namespace
}  // namespace quor::test
