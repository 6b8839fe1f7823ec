// A realm rebuilt in place while a launcher run sits between the release descriptor it accepted
// and the documents that descriptor names: a real nginx serves the tree, a holding proxy in front
// of it stops the run after release.json until the new release is out.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/holding_proxy.h"
#include "support/realm_fixture.h"
#include "support/temp_dir.h"

namespace quor::test {
namespace {

const std::vector<FixtureFile> kFirst = {
    {"engine.exe", 150000, 1}, {"maps/a.map", 90000, 2}, {"readme.txt", 100, 3}};
// engine.exe and readme.txt change, maps/a.map stays, maps/b.map is new.
const std::vector<FixtureFile> kSecond = {{"engine.exe", 150000, 11},
                                          {"maps/a.map", 90000, 2},
                                          {"maps/b.map", 70000, 4},
                                          {"readme.txt", 120, 13}};

void expect_client_holds(const Realm& realm, const std::vector<FixtureFile>& files) {
  for (const FixtureFile& file : files) {
    if (!file_exists(realm.client(file.path))) {
      ADD_FAILURE() << "missing " << file.path;
      continue;
    }
    EXPECT_EQ(read_file(realm.client(file.path)), fixture_content(file.size, file.seed))
        << file.path;
  }
}

bool after_release(const std::string& path) {
  return path != "/release.json" && path != "/release.json.sig";
}

TEST(PublishInPlace, RunHoldingTheOldReleaseFinishesWhileItsDocumentsAreKept) {
  struct Case {
    const char* name;
    std::vector<std::string> publish_args;
    bool held_run_ok;
  };
  const std::vector<Case> cases = {
      // By default the documents of the release before stay in the tree; the new release is
      // compressed harder, and the chunk objects it shares with the old one must stay as the old
      // release describes them.
      {"default keep", {"--chunk-size", "65536", "--level", "19"}, true},
      // Keeping only the newest release removes what the held run still needs: it fails, but as
      // a missing document, never as a signature failure.
      {"keep 1", {"--chunk-size", "65536", "--keep", "1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Realm realm(kFirst, "1.0.0");
    HoldingProxy proxy(realm.nginx().port(), after_release);
    patch::SyncResult held;
    std::thread run([&] { held = realm.sync_via(proxy.base_url()); });
    const bool holding = proxy.wait_until_holding();
    std::string publish_error;
    try {
      if (holding) realm.republish_in_place(kSecond, "1.1.0", c.publish_args);
    } catch (const std::exception& e) {
      publish_error = e.what();
    }
    proxy.open_gate();
    run.join();
    ASSERT_TRUE(holding) << "the run never asked for anything after release.json";
    ASSERT_EQ(publish_error, "");

    EXPECT_EQ(held.game_version, "1.0.0");
    EXPECT_EQ(held.error.find("SECURITY ERROR"), std::string::npos) << held.error;
    EXPECT_EQ(held.ok, c.held_run_ok) << held.error;
    if (c.held_run_ok) expect_client_holds(realm, kFirst);

    const patch::SyncResult next = realm.sync();
    ASSERT_TRUE(next.ok) << next.error;
    EXPECT_EQ(next.game_version, "1.1.0");
    expect_client_holds(realm, kSecond);
  }
}

}  // namespace
}  // namespace quor::test
