// quor_publish status as a monitoring job runs it: a real process over a served tree. Its exit
// code says whether players can go on installing from the tree, and it changes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/folder_state.h"
#include "support/process_runner.h"
#include "support/realm_fixture.h"
#include "support/test_keys.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;

void rebuild(const Realm& realm, const std::vector<std::string>& more) {
  std::vector<std::string> args{"build",          "--key",  test_key_pair().private_key_file,
                                "--client",       realm.source(""), "--out", realm.service(""),
                                "--game-version", "1.1.0"};
  args.insert(args.end(), more.begin(), more.end());
  const ProcessOutput built = run_process(QUOR_PUBLISH_BINARY, args);
  ASSERT_EQ(built.exit_code, 0) << built.err;
}

// Every state a watch must tell apart, each with the exit code it gives and what it prints.
// Without the expiry check, the warning period or the signature check, a case fails.
TEST(PublishStatus, ExitCodesSayWhetherPlayersCanGoOnInstalling) {
  struct Case {
    std::string name;
    std::function<void(const Realm&)> prepare;
    std::vector<std::string> options;
    int code;
    std::vector<std::string> said;
  };
  const std::string key = test_key_pair().public_hex;
  const std::vector<Case> cases = {
      {"fresh", [](const Realm& r) { rebuild(r, {"--expires-in", "30"}); }, {}, 0,
       {"Game version: 1.1.0\n", "Serial:       2\n",
        "Signed by:    " + key + " (signature valid)\n", "Last publish: ", " days left\n",
        "Status:       OK\n"}},
      {"within the warning period", [](const Realm& r) { rebuild(r, {"--expires-in", "3"}); }, {},
       1, {" days left\n", "Status:       EXPIRES SOON: within 7 days (--warn-days)"}},
      {"a shorter warning period", [](const Realm& r) { rebuild(r, {"--expires-in", "3"}); },
       {"--warn-days", "2"}, 0, {"Status:       OK\n"}},
      {"expired",
       [](const Realm& r) {
         r.edit_release([](Json& release) { release["expires"] = "2020-01-02T03:04:05Z"; });
       },
       {}, 1, {"Expires:      2020-01-02 03:04 UTC, ", " days ago\n", "Status:       EXPIRED"}},
      {"never expiring", [](const Realm& r) { rebuild(r, {"--expires-in", "never"}); }, {}, 0,
       {"Expires:      never\n", "Status:       OK\n"}},
      {"missing", [](const Realm& r) { fs::remove(r.service("release.json")); }, {}, 1,
       {"Status:       NO RELEASE\n"}},
      {"no signature", [](const Realm& r) { fs::remove(r.service("release.json.sig")); }, {}, 1,
       {"(SIGNATURE DOES NOT MATCH)", "Status:       NOT SIGNED"}},
      {"changed since it was signed",
       [](const Realm& r) {
         std::string release = read_file(r.service("release.json"));
         release.insert(release.find("\"game_version\""), "\"mirrors\": [\"http://x\"], ");
         write_file(r.service("release.json"), release);
       },
       {}, 1, {"Status:       NOT SIGNED"}},
      {"a release that names no key",
       [](const Realm& r) { r.edit_release([](Json& release) { release.erase("signing_key"); }); },
       {}, 1, {"Signed by:    unknown", "Status:       NOT SIGNED"}},
      {"a release that names no key, checked under the realm's key",
       [](const Realm& r) { r.edit_release([](Json& release) { release.erase("signing_key"); }); },
       {"--public-key", key}, 0, {"(signature valid)", "Status:       OK\n"}},
      {"under another key", [](const Realm&) {}, {"--public-key", std::string(64, 'a')}, 1,
       {"Names key:    " + key, "Status:       NOT SIGNED"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Realm realm(small_client());
    c.prepare(realm);
    std::vector<std::string> args{"status", "--out", realm.service("")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto before = folder_state(realm.service(""));
    const ProcessOutput status = run_process(QUOR_PUBLISH_BINARY, args);
    EXPECT_EQ(status.exit_code, c.code) << status.out << status.err;
    for (const std::string& text : c.said) {
      EXPECT_NE(status.out.find(text), std::string::npos) << text << "\n" << status.out;
    }
    EXPECT_EQ(folder_state(realm.service("")), before);
  }
}

TEST(PublishStatus, WrongCommandLinesExitWithTwo) {
  Realm realm(small_client());
  const std::vector<std::vector<std::string>> wrong = {
      {"status"},
      {"status", "--out"},
      {"status", "--out", realm.service(""), "--warn-days", "seven"},
      {"status", "--out", realm.service(""), "--public-key", "abc"},
      {"status", "--out", realm.service(""), "--key", "x"},
  };
  for (const auto& args : wrong) {
    const ProcessOutput status = run_process(QUOR_PUBLISH_BINARY, args);
    EXPECT_EQ(status.exit_code, 2) << status.err;
    EXPECT_NE(status.err.find("usage:"), std::string::npos);
  }
}

}  // namespace
}  // namespace quor::test
