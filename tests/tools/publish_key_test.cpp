// The tree keeps its key: real quor_publish processes over a tree nginx serves. A build or a
// resign with another key than the one that signed the served release is refused before anything
// is written, naming both keys; --new-key changes the key on purpose and says what that means.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "publish.h"
#include "signing_key.h"
#include "support/folder_state.h"
#include "support/process_runner.h"
#include "support/realm_fixture.h"
#include "support/test_keys.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;

struct OtherKey {
  std::string file;
  std::string public_hex;
};

OtherKey make_other_key(const Realm& realm, const std::string& name) {
  OtherKey key{realm.root() + "/" + name + ".pem", ""};
  const ProcessOutput made = run_process(QUOR_PUBLISH_BINARY, {"keygen", key.file});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  key.public_hex = made.out.substr(0, 64);
  return key;
}

std::vector<std::string> build_args(const Realm& realm, const std::string& key,
                                    const std::string& version,
                                    const std::vector<std::string>& more = {}) {
  std::vector<std::string> args{"build",  "--key", key, "--client", realm.source(""),
                                "--out",  realm.service(""), "--game-version", version};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

Json served_release(const Realm& realm) {
  return Json::parse(read_file(realm.service("release.json")));
}

bool served_signed_by(const Realm& realm, const std::string& public_hex) {
  return publish::signed_by_public_key(read_file(realm.service("release.json")),
                                       read_file(realm.service("release.json.sig")), public_hex);
}

// A build or a resign with another key over a served tree: refused, the message naming this key
// and the tree's (or saying that the tree names none), and the tree byte for byte as it was --
// its lock file not even created where it had none. Without the check the build exited 0 and
// every launcher met SECURITY ERROR.
TEST(PublishKey, AnotherKeyIsRefusedWithTheTreeUntouched) {
  Realm realm(small_client());
  const OtherKey other = make_other_key(realm, "other");
  const std::string tree_key = test_key_pair().public_hex;
  ASSERT_EQ(served_release(realm).at("signing_key"), tree_key);
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> args;
    std::vector<std::string> said;
  };
  const std::string fresh = realm.root() + "/fresh";
  const std::vector<Case> cases = {
      {"build over the tree", [] {}, build_args(realm, other.file, "2.0.0"),
       {"is not signed by this key, " + other.public_hex + " (--key " + other.file +
            ") but by the tree's key, " + tree_key,
        "nothing was written", "--new-key"}},
      {"resign", [] {}, {"resign", "--key", other.file, "--out", realm.service("")},
       {"is not signed by this key, " + other.public_hex, "but by the tree's key, " + tree_key,
        "nothing was written", "build with --new-key"}},
      {"build into a new tree after --previous",
       [] {},
       {"build", "--key", other.file, "--client", realm.source(""), "--out", fresh,
        "--game-version", "2.0.0", "--previous", realm.service("")},
       {"but by the tree's key, " + tree_key}},
      {"a tree without its lock file", [&] { fs::remove(realm.service(".quor_publish.lock")); },
       build_args(realm, other.file, "2.0.0"), {"but by the tree's key, " + tree_key}},
      {"a release that names no key",
       [&] { realm.edit_release([](Json& release) { release.erase("signing_key"); }); },
       build_args(realm, other.file, "2.0.0"),
       {"is not signed by this key, " + other.public_hex,
        "names no key of its own (published before trees named their key, or changed since it "
        "was signed)"}},
      {"resign of a release that names no key", [] {},
       {"resign", "--key", other.file, "--out", realm.service("")},
       {"is not signed by this key, " + other.public_hex, "names no key of its own"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const auto before = folder_state(realm.service(""));
    const ProcessOutput refused = run_process(QUOR_PUBLISH_BINARY, c.args);
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    for (const std::string& text : c.said) {
      EXPECT_NE(refused.err.find(text), std::string::npos) << text << "\n" << refused.err;
    }
    EXPECT_EQ(folder_state(realm.service("")), before);
    EXPECT_FALSE(fs::exists(fresh));
  }
  const patch::SyncResult run = realm.sync();
  EXPECT_TRUE(run.ok) << run.error;
}

// --new-key changes the realm's key on purpose: the build goes ahead, says from which key to which
// and what that means for players, and names the new key in the release; the launchers that carry
// the old key then refuse it, as they were told. The next build with the new key needs no option,
// a --new-key left in a script is refused the next time, and resign cannot change the key.
TEST(PublishKey, NewKeyChangesTheKeyAndSaysWhatItMeansForPlayers) {
  Realm realm(small_client());
  const OtherKey other = make_other_key(realm, "new");
  const std::string old_key = test_key_pair().public_hex;

  const ProcessOutput changed =
      run_process(QUOR_PUBLISH_BINARY, build_args(realm, other.file, "2.0.0", {"--new-key"}));
  ASSERT_EQ(changed.exit_code, 0) << changed.err;
  for (const std::string& text :
       {"the release key of " + realm.service("") + " changes from " + old_key + " to " +
            other.public_hex,
        std::string("launchers built with ") + old_key +
            " refuse this release and every later one with SECURITY ERROR",
        "a launcher built with QUOR_RELEASE_PUBLIC_KEY=" + other.public_hex}) {
    EXPECT_NE(changed.err.find(text), std::string::npos) << text << "\n" << changed.err;
  }
  EXPECT_EQ(served_release(realm).at("signing_key"), other.public_hex);
  EXPECT_TRUE(served_signed_by(realm, other.public_hex));
  const patch::SyncResult refused = realm.sync();  // a launcher built with the old key
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("SECURITY ERROR"), std::string::npos) << refused.error;

  const ProcessOutput next =
      run_process(QUOR_PUBLISH_BINARY, build_args(realm, other.file, "2.0.1"));
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(served_release(realm).at("game_version"), "2.0.1");

  const auto before = folder_state(realm.service(""));
  const ProcessOutput again =
      run_process(QUOR_PUBLISH_BINARY, build_args(realm, other.file, "2.0.2", {"--new-key"}));
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("--new-key, but " + realm.service("") + "/release.json is signed by "
                           "this key, " + other.public_hex),
            std::string::npos)
      << again.err;
  const ProcessOutput back = run_process(
      QUOR_PUBLISH_BINARY, {"resign", "--key", test_key_pair().private_key_file, "--out",
                            realm.service("")});
  EXPECT_EQ(back.exit_code, 1);
  EXPECT_NE(back.err.find("but by the tree's key, " + other.public_hex), std::string::npos)
      << back.err;
  const ProcessOutput resign_new = run_process(
      QUOR_PUBLISH_BINARY, {"resign", "--key", other.file, "--out", realm.service(""), "--new-key"});
  EXPECT_EQ(resign_new.exit_code, 2);
  EXPECT_NE(resign_new.err.find("resign cannot change the key"), std::string::npos);
  EXPECT_EQ(folder_state(realm.service("")), before);

  const std::string empty = realm.root() + "/empty";
  const ProcessOutput nothing = run_process(
      QUOR_PUBLISH_BINARY, {"build", "--key", other.file, "--client", realm.source(""), "--out",
                            empty, "--game-version", "1.0.0", "--new-key"});
  EXPECT_EQ(nothing.exit_code, 1);
  EXPECT_NE(nothing.err.find("serves no release: there is no key to change from"),
            std::string::npos)
      << nothing.err;
  EXPECT_FALSE(fs::exists(empty));
}

// Resign names the key of an old tree's release once it has re-signed it, and a build over a tree
// that the same key signed goes ahead as ever.
TEST(PublishKey, TheSameKeyPublishesAsBeforeAndResignNamesIt) {
  Realm realm(small_client());
  realm.edit_release([](Json& release) { release.erase("signing_key"); });
  const std::string key = test_key_pair().private_key_file;
  const ProcessOutput resigned =
      run_process(QUOR_PUBLISH_BINARY, {"resign", "--key", key, "--out", realm.service("")});
  ASSERT_EQ(resigned.exit_code, 0) << resigned.err;
  EXPECT_EQ(served_release(realm).at("signing_key"), test_key_pair().public_hex);
  const ProcessOutput built = run_process(QUOR_PUBLISH_BINARY, build_args(realm, key, "1.1.0"));
  EXPECT_EQ(built.exit_code, 0) << built.err;
  EXPECT_EQ(built.err, "");
  const patch::SyncResult run = realm.sync();
  EXPECT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.game_version, "1.1.0");
}

}  // namespace
}  // namespace quor::test
