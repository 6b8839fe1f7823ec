// The smaller traps of publishing, each with real quor_publish processes over a tree nginx
// serves: the urgent notice that vanished, patch notes without the version, a launcher address
// that serves nothing, the file a --previous error named, and the scheduled resign.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "quor/patch/sync.h"
#include "support/folder_state.h"
#include "support/nginx_server.h"
#include "support/process_runner.h"
#include "support/realm_fixture.h"
#include "support/test_keys.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> build_args(const Realm& realm, const std::string& version,
                                    const std::vector<std::string>& more = {},
                                    const std::string& out = "") {
  std::vector<std::string> args{"build",         "--key",
                                test_key_pair().private_key_file,
                                "--client",      realm.source(""),
                                "--out",         out.empty() ? realm.service("") : out,
                                "--game-version", version};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

Json release_of(const std::string& tree) {
  return Json::parse(read_file(tree + "/release.json"));
}

std::string notice_of(const std::string& tree) {
  return release_of(tree).value("urgent_notice", std::string("(none)"));
}

// The notice stays from release to release -- over the same tree, and into a new one that names
// the last with --previous -- until it is replaced or cleared; a launcher shows it all along.
// Without the carry-over the notice vanished at the next build.
TEST(PublishTraps, TheUrgentNoticeStaysUntilReplacedOrCleared) {
  Realm realm(small_client(), "1.0.0",
              {"--chunk-size", "65536", "--urgent-notice", "Maintenance at 18:00"});
  const std::string next = realm.root() + "/next";
  struct Step {
    std::string name;
    std::vector<std::string> args;
    std::string tree;
    std::string notice;
    std::string said;  // on stderr
  };
  const std::vector<Step> steps = {
      {"over the same tree", build_args(realm, "1.1.0"), realm.service(""),
       "Maintenance at 18:00",
       "the urgent notice of the release before (" + realm.service("") +
           "/release.json) stays: \"Maintenance at 18:00\""},
      {"into a new tree after --previous",
       build_args(realm, "1.2.0", {"--previous", realm.service("")}, next), next,
       "Maintenance at 18:00", "stays: \"Maintenance at 18:00\""},
      {"replaced", build_args(realm, "1.3.0", {"--urgent-notice", "Servers move tonight"}),
       realm.service(""), "Servers move tonight", ""},
      {"carried again", build_args(realm, "1.4.0"), realm.service(""), "Servers move tonight",
       "stays: \"Servers move tonight\""},
      {"cleared", build_args(realm, "1.5.0", {"--urgent-notice", ""}), realm.service(""),
       "(none)", ""},
      {"and stays cleared", build_args(realm, "1.6.0"), realm.service(""), "(none)", ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const ProcessOutput built = run_process(QUOR_PUBLISH_BINARY, step.args);
    ASSERT_EQ(built.exit_code, 0) << built.err;
    EXPECT_EQ(notice_of(step.tree), step.notice);
    if (step.said.empty()) {
      EXPECT_EQ(built.err.find("urgent notice"), std::string::npos) << built.err;
    } else {
      EXPECT_NE(built.err.find(step.said), std::string::npos) << built.err;
    }
    if (step.name == "carried again") {
      std::string shown;
      const patch::SyncResult run = patch::sync_client(
          realm.client_dir(), "", realm.base_url(), false, false, {},
          [&](const Json&, const std::string& notice) { shown = notice; }, nullptr);
      ASSERT_TRUE(run.ok) << run.error;
      EXPECT_EQ(shown, "Servers move tonight");
    }
  }
}

// Patch notes without an entry for the version published, or with it below an older one (the
// launcher's page shows the first entry as the latest update), are published with a warning
// that says so; the generated notes and notes that start with the version say nothing.
TEST(PublishTraps, PatchNotesWithoutTheVersionAreWarnedOf) {
  Realm realm(small_client());
  struct Case {
    std::string name;
    std::string changelog;  // empty: none given
    std::string warning;    // empty: none
  };
  const std::vector<Case> cases = {
      {"generated", "", ""},
      {"the version first",
       R"({"latest": "1.1.0", "entries": [{"version": "1.1.0"}, {"version": "1.0.0"}]})", ""},
      {"no entry for it", R"({"latest": "1.0.0", "entries": [{"version": "1.0.0"}]})",
       "has no entry for game version 1.1.0: players see no notes for this release"},
      {"no entries at all", R"({"latest": "1.1.0"})", "has no entry for game version 1.1.0"},
      {"below an older one",
       R"({"entries": [{"version": "1.0.0"}, {"version": "1.1.0", "title": "x"}]})",
       "lists game version 1.1.0 after 1.0.0, which the launcher shows as the latest update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> more;
    if (!c.changelog.empty()) {
      write_file(realm.root() + "/notes.json", c.changelog);
      more = {"--changelog", realm.root() + "/notes.json"};
    }
    const ProcessOutput built = run_process(QUOR_PUBLISH_BINARY, build_args(realm, "1.1.0", more));
    ASSERT_EQ(built.exit_code, 0) << built.err;
    if (c.warning.empty()) {
      EXPECT_EQ(built.err, "");
    } else {
      EXPECT_NE(built.err.find("quor_publish: warning: the changelog " + realm.root() +
                               "/notes.json " + c.warning),
                std::string::npos)
          << built.err;
    }
  }
}

// A launcher address is checked when it is published: one below a --mirror or ending in the
// launcher's place in the tree must name the file the tree holds after the build; any other is
// fetched (nginx on loopback stands for the realm's download server) and must serve the launcher
// byte for byte. A refused address leaves the tree as it was; --skip-url-check publishes without
// the check, saying so.
TEST(PublishTraps, LauncherAddressesAreCheckedToServeTheLauncher) {
  Realm realm(small_client());
  const std::string linux_launcher = realm.root() + "/Quor_Launcher";
  const std::string windows_launcher = realm.root() + "/Quor_Launcher.exe";
  write_file(linux_launcher, fixture_content(40000, 3));
  write_file(windows_launcher, fixture_content(30000, 4));
  const std::string elsewhere_root = realm.root() + "/downloads";
  write_file(elsewhere_root + "/dl/Quor_Launcher", read_file(linux_launcher));
  write_file(elsewhere_root + "/dl/Quor_Launcher.exe", read_file(windows_launcher));
  write_file(elsewhere_root + "/dl/old", fixture_content(5000, 5));
  const NginxServer elsewhere(elsewhere_root);
  const std::string downloads = elsewhere.base_url() + "/dl/";
  const auto linux_at = [&](const std::string& url) {
    return std::vector<std::string>{"--launcher", linux_launcher, "--launcher-version", "2.2.0",
                                    "--launcher-url", url};
  };
  struct Case {
    std::string name;
    std::vector<std::string> options;
    int code;
    std::string said;  // on stderr; empty: nothing
    std::string in_tree;  // a launcher file the tree holds after the build
  };
  const std::string mirror = "https://mirror.example/patch";
  const std::vector<Case> cases = {
      {"elsewhere, serving the launcher", linux_at(downloads + "Quor_Launcher"), 0, "", ""},
      {"elsewhere, serving another file", linux_at(downloads + "old"), 1,
       "--launcher-url " + downloads + "old serves 5000 bytes, SHA-256 ", ""},
      {"elsewhere, serving nothing", linux_at(downloads + "none"), 1,
       "--launcher-url " + downloads + "none cannot be fetched (HTTP 404), so it does not serve "
       "the launcher being published (40000 bytes, SHA-256 ",
       ""},
      {"unreachable, not checked",
       [&] {
         auto options = linux_at("http://127.0.0.1:9/Quor_Launcher");
         options.push_back("--skip-url-check");
         return options;
       }(),
       0, "--launcher-url http://127.0.0.1:9/Quor_Launcher not checked (--skip-url-check)", ""},
      {"the launcher's place in the tree",
       linux_at("https://patch.example/launcher/linux-x64/Quor_Launcher"), 0, "",
       "launcher/linux-x64/Quor_Launcher"},
      {"below a mirror, the launcher's place",
       [&] {
         auto options = linux_at(mirror + "/launcher/linux-x64/Quor_Launcher");
         options.insert(options.end(), {"--mirror", mirror});
         return options;
       }(),
       0, "", "launcher/linux-x64/Quor_Launcher"},
      {"below a mirror, a place the tree does not fill",
       [&] {
         auto options = linux_at(mirror + "/dl/Quor_Launcher");
         options.insert(options.end(), {"--mirror", mirror});
         return options;
       }(),
       1, "points into the tree at dl/Quor_Launcher, where the tree will hold no file", ""},
      {"the Windows launcher's place for the Linux launcher",
       [&] {
         auto options = linux_at("https://patch.example/launcher/Quor_Launcher.exe");
         options.insert(options.end(),
                        {"--windows-launcher", windows_launcher, "--windows-launcher-version",
                         "2.2.0", "--windows-launcher-url",
                         "https://patch.example/launcher/Quor_Launcher.exe"});
         return options;
       }(),
       1,
       "--launcher-url https://patch.example/launcher/Quor_Launcher.exe points into the tree at "
       "launcher/Quor_Launcher.exe, where the tree will hold another file (30000 bytes",
       ""},
      {"the Windows launcher elsewhere",
       {"--windows-launcher", windows_launcher, "--windows-launcher-version", "2.2.0",
        "--windows-launcher-url", downloads + "Quor_Launcher.exe"},
       0, "", ""},
      {"the Windows launcher elsewhere, the Linux one's file",
       {"--windows-launcher", windows_launcher, "--windows-launcher-version", "2.2.0",
        "--windows-launcher-url", downloads + "Quor_Launcher"},
       1, "--windows-launcher-url " + downloads + "Quor_Launcher serves more than 30000 bytes", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(realm.service("launcher"));
    const auto before = folder_state(realm.service(""));
    const ProcessOutput built =
        run_process(QUOR_PUBLISH_BINARY, build_args(realm, "1.1.0", c.options));
    EXPECT_EQ(built.exit_code, c.code) << built.err;
    if (c.said.empty()) {
      EXPECT_EQ(built.err, "");
    } else {
      EXPECT_NE(built.err.find(c.said), std::string::npos) << built.err;
    }
    if (c.code != 0) {
      EXPECT_NE(built.err.find("Nothing was written; --skip-url-check publishes without this "
                               "check"),
                std::string::npos);
      EXPECT_EQ(folder_state(realm.service("")), before);
    }
    if (!c.in_tree.empty()) {
      EXPECT_EQ(read_file(realm.service(c.in_tree)), read_file(linux_launcher));
    }
  }
}

// A --previous that serves no release is named by the file it lacks, release.json (trees have no
// manifest.json of their own), and one whose manifest is gone by that manifest.
TEST(PublishTraps, APreviousTreeIsNamedByTheFileItLacks) {
  Realm realm(small_client());
  const std::string nowhere = realm.root() + "/nowhere";
  const ProcessOutput missing =
      run_process(QUOR_PUBLISH_BINARY, build_args(realm, "1.1.0", {"--previous", nowhere},
                                                  realm.root() + "/out"));
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("the previous tree " + nowhere + " serves no release: " + nowhere +
                             "/release.json is missing"),
            std::string::npos)
      << missing.err;
  EXPECT_EQ(missing.err.find("manifest.json"), std::string::npos) << missing.err;

  const std::string manifest = realm.document_address("manifest_url");
  fs::remove(realm.service(manifest));
  const ProcessOutput gone = run_process(
      QUOR_PUBLISH_BINARY,
      build_args(realm, "1.1.0", {"--previous", realm.service("")}, realm.root() + "/out"));
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_NE(gone.err.find("the previous release " + realm.service("") +
                          "/release.json names a manifest that cannot be read: cannot read " +
                          realm.service("") + "/" + manifest),
            std::string::npos)
      << gone.err;
  EXPECT_FALSE(fs::exists(realm.root() + "/out"));
}

// ---- the scheduled resign ----

std::string unit_text(const std::string& name) {
  return read_file(std::string(QUOR_SOURCE_DIR) + "/packaging/" + name);
}

// ${NAME} replaced from `values`.
std::string expanded(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const std::string variable = "${" + name + "}";
    for (std::size_t at; (at = text.find(variable)) != std::string::npos;) {
      text.replace(at, variable.size(), value);
    }
  }
  return text;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream stream(line);
  std::vector<std::string> result;
  for (std::string word; stream >> word;) result.push_back(word);
  return result;
}

// The values of `Key=` lines of a unit or an environment file (commented lines left out).
std::map<std::string, std::string> settings_of(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

std::string current_user() {
  const ProcessOutput id = run_process("/usr/bin/id", {"-un"});
  return words(id.out).at(0);
}

// The systemd unit pair as shipped, with the test's paths and user: systemd-analyze finds nothing
// wrong with it, its timer fires daily, and its two commands run as the service would run them --
// the resign signs the served release again, the status that follows exits 0. The cron line runs
// the same two commands through the shell.
TEST(ScheduledResign, TheTimerUnitsAndTheCronLineResignAndCheckTheTree) {
  Realm realm(small_client());
  const std::string work = realm.root() + "/units";
  fs::create_directories(work);
  const std::string conf = work + "/resign-test.conf";
  std::map<std::string, std::string> environment = settings_of(
      expanded(unit_text("systemd/resign.conf.example"), {}));
  environment["QUOR_RELEASE_KEY"] = test_key_pair().private_key_file;
  environment["QUOR_TREE"] = realm.service("");
  std::string conf_text;
  for (const auto& [name, value] : environment) conf_text += name + "=" + value + "\n";
  write_file(conf, conf_text);

  std::string service = unit_text("systemd/quor-resign@.service");
  service = std::regex_replace(service, std::regex("/opt/quor/bin/quor_publish"),
                               QUOR_PUBLISH_BINARY);
  service = std::regex_replace(service, std::regex("=realm\n"), "=" + current_user() + "\n");
  service = std::regex_replace(service, std::regex("/etc/quor/resign-%i.conf"), conf);
  write_file(work + "/quor-resign@test.service", service);
  write_file(work + "/quor-resign@test.timer", unit_text("systemd/quor-resign@.timer"));
  const std::string analyze = "/usr/bin/systemd-analyze";
  ASSERT_TRUE(fs::exists(analyze)) << "systemd-analyze is part of the machine's systemd";
  const ProcessOutput verified =
      run_process(analyze, {"verify", "--man=no", work + "/quor-resign@test.service",
                            work + "/quor-resign@test.timer"});
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.err, "");
  const std::map<std::string, std::string> timer = settings_of(unit_text("systemd/quor-resign@.timer"));
  const ProcessOutput calendar = run_process(analyze, {"calendar", timer.at("OnCalendar")});
  EXPECT_EQ(calendar.exit_code, 0) << calendar.err;
  EXPECT_NE(calendar.out.find("Normalized form: *-*-* 04:17:00"), std::string::npos)
      << calendar.out;

  const std::map<std::string, std::string> unit = settings_of(service);
  std::map<std::string, std::string> values = environment;
  for (const std::string& pair : words(unit.at("Environment"))) {
    const std::size_t equals = pair.find('=');
    values.emplace(pair.substr(0, equals), pair.substr(equals + 1));  // the file comes first
  }
  const auto serial = [&] { return Json::parse(read_file(realm.service("release.json"))).at("serial"); };
  EXPECT_EQ(serial(), 1);
  for (const char* command : {"ExecStart", "ExecStartPost"}) {
    SCOPED_TRACE(command);
    const std::vector<std::string> argv = words(expanded(unit.at(command), values));
    const ProcessOutput ran =
        run_process(argv.at(0), std::vector<std::string>(argv.begin() + 1, argv.end()));
    EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  }
  EXPECT_EQ(serial(), 2);

  std::string cron_line;
  std::istringstream cron(unit_text("cron/quor-resign"));
  for (std::string line; std::getline(cron, line);) {
    if (!line.empty() && line[0] != '#' && line.find("quor_publish") != std::string::npos) {
      cron_line = line;
    }
  }
  ASSERT_FALSE(cron_line.empty());
  // Minute, hour, day, month, weekday and user come before the command.
  std::string command = cron_line;
  for (int field = 0; field < 6; ++field) {
    command = command.substr(command.find(' ') + 1);
  }
  EXPECT_EQ(cron_line.substr(0, cron_line.size() - command.size()), "17 4 * * * realm ");
  command = std::regex_replace(command, std::regex("/opt/quor/bin/quor_publish"),
                               QUOR_PUBLISH_BINARY);
  command = std::regex_replace(command, std::regex("/etc/quor/realm.key"),
                               test_key_pair().private_key_file);
  command = std::regex_replace(command, std::regex("/srv/realm/live"), realm.service(""));
  const ProcessOutput ran = run_process("/bin/sh", {"-c", command});
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(ran.out, "") << "cron mails nothing when all is well";
  EXPECT_EQ(serial(), 3);
  // A tree about to expire: the check prints, and cron mails it.
  realm.edit_release([](Json& release) { release["expires"] = "2020-01-02T03:04:05Z"; });
  const std::string check_only = command.substr(command.find("&& ") + 3);
  const ProcessOutput warned = run_process("/bin/sh", {"-c", check_only});
  EXPECT_NE(warned.out.find("Status:       EXPIRED"), std::string::npos) << warned.out;
}

}  // namespace
}  // namespace quor::test
