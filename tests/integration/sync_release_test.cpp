// The release stage: mirrors and probe, the signed release, the changelog, the self-update
// decision. A real nginx serves published trees; the primary-host rules run against loopback
// through the settings seam.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "patch/held_documents.h"
#include "patch/sha256.h"
#include "support/holding_proxy.h"
#include "support/realm_fixture.h"
#include "support/test_keys.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using patch::SyncResult;
using patch::TelemetryEvent;

// A port on loopback where nothing listens.
std::string dead_base_url() { return "http://127.0.0.1:9/patch"; }

// With nothing listening at the base address, the run must end as a returned result and not as an
// exception: it reports "checking", fails on the first document and closes with "error".
TEST(ReleaseStage, UnreachableServiceEndsInTheErrorPath) {
  TempDir dir;
  // No Realm is built here, so the test points the data folder at its own temporary directory
  // before the run starts.
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  patch::testing::ScopedServiceSettings settings(test_service_settings());
  std::vector<TelemetryEvent> events;
  const SyncResult run = patch::sync_client(
      dir / "client", "", dead_base_url(), false, false,
      [&](const TelemetryEvent& e) { events.push_back(e); }, {}, nullptr);
  EXPECT_FALSE(run.ok);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
  // error number after "winerr=" is left open.
  EXPECT_EQ(run.error.rfind("Failed fetching release.json: HTTP request failed (winerr=", 0), 0u)
      << run.error;
  EXPECT_TRUE(run.release.is_null());
  EXPECT_EQ(run.game_version, "");
  // Exactly two events are allowed, so no later stage may report anything once the release could
  // not be fetched.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].phase, "checking");
  EXPECT_EQ(events[1].phase, "error");
  EXPECT_EQ(events[1].error, run.error);
}

// The file is written directly instead of through edit_release, whose changes pass the signature
// check in the other tests. A trailing space is still valid JSON, so only a check over the exact
// bytes can refuse this release.
TEST(ReleaseStage, ForgedReleaseIsRefused) {
  Realm realm(small_client());
  write_file(realm.service("release.json"),
             read_file(realm.service("release.json")) + " ");  // signed bytes changed
  const SyncResult run = realm.sync();
  EXPECT_EQ(run.error, "SECURITY ERROR: Invalid Ed25519 signature on release.json");
  EXPECT_TRUE(run.release.is_null());
}

// Requests nginx logged for exactly `path` (request_count matches a prefix).
int requests_of(const NginxServer& nginx, const std::string& path) {
  return nginx.request_count(path) - nginx.request_count(path + ".");
}

// The operator publishes while a run reads the release: the run has the old release.json when the
// publisher replaces the pair, and is given the new signature beside it. It looks at the pair once
// more and takes the new release.
TEST(ReleaseStage, AReleasePublishedWhileTheRunFetchesItIsTaken) {
  Realm realm(small_client());
  std::vector<FixtureFile> newer = small_client();
  for (FixtureFile& file : newer) file.seed += 100;
  bool held_once = false;  // the proxy asks under its own lock
  HoldingProxy proxy(realm.nginx().port(), [&](const std::string& path) {
    if (path != "/release.json.sig" || held_once) return false;
    held_once = true;
    return true;
  });
  SyncResult run;
  std::thread sync([&] { run = realm.sync_via(proxy.base_url()); });
  const bool holding = proxy.wait_until_holding();
  // The old release.json is on its way to the run; the publication begins once it has been sent.
  for (int i = 0; holding && i < 6000 && requests_of(realm.nginx(), "/release.json") < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool old_release_sent = requests_of(realm.nginx(), "/release.json") == 1;
  if (old_release_sent) realm.republish_in_place(newer, "2.0.0");
  proxy.open_gate();
  sync.join();
  ASSERT_TRUE(holding) << "the run never asked for the signature";
  ASSERT_TRUE(old_release_sent);

  EXPECT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.game_version, "2.0.0");
  for (const FixtureFile& file : newer) {
    EXPECT_EQ(read_file(realm.client(file.path)), read_file(realm.source(file.path))) << file.path;
  }
  // The first pair, and the second one once.
  EXPECT_EQ(requests_of(realm.nginx(), "/release.json"), 2);
  EXPECT_EQ(requests_of(realm.nginx(), "/release.json.sig"), 2);
}

// A release whose detached signature does not verify at the second look either is refused as at
// the first, after exactly two looks at the pair.
TEST(ReleaseStage, AReleaseThatDoesNotVerifyAtASecondLookIsRefused) {
  const struct {
    const char* name;
    std::string (*signature)(const std::string& release, const std::string& previous_signature);
  } cases[] = {
      {"the signature of the release before it",
       [](const std::string&, const std::string& previous) { return previous; }},
      {"signed by a key the launcher does not trust",
       [](const std::string& release, const std::string&) {
         return sign_hex_with_stranger_key(release) + "\n";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Realm realm(small_client());
    const std::string previous = read_file(realm.service("release.json.sig"));
    realm.republish(small_client(), "2.0.0");
    write_file(realm.service("release.json.sig"),
               c.signature(read_file(realm.service("release.json")), previous));

    const SyncResult run = realm.sync();
    EXPECT_EQ(run.error, "SECURITY ERROR: Invalid Ed25519 signature on release.json");
    EXPECT_TRUE(run.release.is_null());
    EXPECT_EQ(run.game_version, "");
    EXPECT_EQ(requests_of(realm.nginx(), "/release.json"), 2);
    EXPECT_EQ(requests_of(realm.nginx(), "/release.json.sig"), 2);
  }
}

TEST(ReleaseStage, WrongTypedReleaseMemberLeavesTheRunAsAnException) {
  Realm realm(small_client());
  // The edited release passes the signature check and fails only when the number is read as a
  // string. That exception is not turned into SyncResult::error, so a caller of sync_client has to
  // be ready to catch it.
  realm.edit_release([](Json& release) { release["game_version"] = 12; });
  EXPECT_THROW(realm.sync(), nlohmann::json::type_error);
}

// The primary service's fallback: a base address on the primary host gets the fallback mirror
// second; when the probe of the first gets no answer, the fallback is tried first.
TEST(ReleaseStage, FailedProbeSwapsToTheFallbackMirror) {
  Realm realm(small_client());
  TempDir fallback_root;
  // The link makes the realm's tree appear under /patch, the path used by dead_base_url(), because
  // the fallback is asked for the same path on another host and port.
  fs::create_directory_symlink(realm.service(""), fallback_root / "patch");
  NginxServer fallback(fallback_root.path());

  patch::testing::ScopedServiceSettings settings(
      test_service_settings("127.0.0.1", "127.0.0.1:" + std::to_string(fallback.port())));
  // Nothing answers at the base address, so a complete install can only have come from the
  // fallback server.
  const SyncResult run = patch::sync_client(realm.client_dir(), "", dead_base_url(), false, false,
                                            {}, {}, nullptr);
  EXPECT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.files_updated, small_client().size());
  EXPECT_GE(fallback.request_count("/patch/release.json"), 1);
}

TEST(ReleaseStage, BaseAddressOffThePrimaryHostGetsNoFallbackAndNoProbe) {
  Realm realm(small_client());
  realm.sync();
  // release.json and release.json.sig; a probe would be a third request.
  EXPECT_EQ(realm.nginx().request_count("/release.json"), 2);
}

TEST(ReleaseStage, ReleaseMirrorsAreTriedAfterTheBase) {
  Realm realm(small_client());
  // The second server holds the whole tree; the base loses its chunks after publishing.
  TempDir mirror_root;
  // This has to be a real copy made before the base's chunks are removed; a link to the tree would
  // lose them as well.
  fs::copy(realm.service(""), mirror_root.path(), fs::copy_options::recursive);
  NginxServer mirror(mirror_root.path());
  realm.edit_release([&](Json& release) {
    // The list deliberately mixes a usable address with a number, the same address with a trailing
    // slash and the base itself. The run has to cope with all of them and still reach the mirror.
    release["mirrors"] = {mirror.base_url(), 5, mirror.base_url() + "/", realm.base_url()};
  });
  fs::remove_all(realm.service("chunks"));
  const SyncResult run = realm.sync();
  EXPECT_TRUE(run.ok) << run.error;
  EXPECT_GT(mirror.request_count("/chunks/"), 0);
}

// Each document costs a round trip: those a run knows it will read are asked for together, the
// release with its signature, then the patch notes, the verification index and (for a folder that
// holds no release yet) the manifest. A proxy holds the requests of each group at once; all of
// them arrive while none is answered.
TEST(ReleaseStage, TheDocumentsARunWillReadAreAskedForTogether) {
  Realm realm(small_client());
  const std::string changelog = "/" + realm.document_address("changelog_url");
  const std::string index = "/" + realm.document_address("verify_zst_url");
  const std::string manifest = "/" + realm.document_address("manifest_zst_url");
  const struct {
    const char* name;
    std::set<std::string> together;
  } groups[] = {
      {"the release and its signature", {"/release.json", "/release.json.sig"}},
      {"the documents the release names", {changelog, index, manifest}},
  };
  for (const auto& group : groups) {
    SCOPED_TRACE(group.name);
    // A first install each time: no release in the folder, no lists in the data folder.
    fs::remove_all(realm.client_dir());
    fs::create_directories(realm.client_dir());
    fs::remove_all(realm.data_dir() + "/Quor/" + patch::kHeldListFolder);
    HoldingProxy proxy(realm.nginx().port(), [&](const std::string& path) {
      return group.together.count(path) != 0;
    });
    const auto asked = [&] {
      std::set<std::string> seen;
      for (const std::string& path : proxy.requests()) {
        if (group.together.count(path) != 0) seen.insert(path);
      }
      return seen;
    };
    SyncResult run;
    std::thread sync([&] { run = realm.sync_via(proxy.base_url()); });
    // Held, the first cannot lead to the next: only a request made beside it can arrive.
    for (int i = 0; i < 3000 && asked() != group.together; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::set<std::string> at_once = asked();
    proxy.open_gate();
    sync.join();
    EXPECT_EQ(at_once, group.together);
    EXPECT_TRUE(run.ok) << run.error;
  }
}

// The callback counts its calls and keeps the last notice it was given. GoogleTest builds a new
// fixture for each test, so the count starts at 0 every time.
class ChangelogTest : public ::testing::Test {
 protected:
  Realm realm{small_client(), "1.0.0",
              {"--chunk-size", "65536", "--urgent-notice", "Maintenance at noon"}};
  int calls = 0;
  std::string notice;

  SyncResult sync() {
    return patch::sync_client(
        realm.client_dir(), "", realm.base_url(), false, false, {},
        [this](const Json&, const std::string& urgent) {
          ++calls;
          notice = urgent;
        },
        nullptr);
  }
};

// Both documents carry an urgent notice, and the callback must receive the one from the release.
// The changelog's own notice stays visible in run.changelog, which is compared whole.
TEST_F(ChangelogTest, DeliveredWithTheReleaseNotice) {
  Json changelog = Json::parse(read_file(realm.document("changelog_url")));
  changelog["urgent_notice"] = "the changelog's own notice";
  write_file(realm.document("changelog_url"), changelog.dump());
  // The signature is made from the bytes read back from disk, so the changelog must be written
  // first; signing before the write would cover the old text.
  realm.edit_release([&](Json& release) {
    release["changelog_sig"] = sign_hex(read_file(realm.document("changelog_url")));
  });
  const SyncResult run = sync();
  EXPECT_TRUE(run.ok) << run.error;
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(notice, "Maintenance at noon");
  EXPECT_EQ(run.changelog, changelog);
}

// A signature can come from the release member or from the .sig file beside the changelog, so both
// are removed. The run still succeeds, but the unsigned changelog is neither delivered nor kept in
// the result.
TEST_F(ChangelogTest, MissingSignatureIsTolerated) {
  realm.edit_release([](Json& release) { release.erase("changelog_sig"); });
  fs::remove(realm.document("changelog_url") + ".sig");
  const SyncResult run = sync();
  EXPECT_TRUE(run.ok) << run.error;
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(run.changelog.is_null());
}

// Here the old signature remains and no longer fits the bytes. Unlike a missing signature, this is
// fatal.
TEST_F(ChangelogTest, ForgedChangelogEndsTheRun) {
  write_file(realm.document("changelog_url"), R"({"latest":"9.9","entries":[]})");
  const SyncResult run = sync();
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.error, "SECURITY ERROR: Invalid Ed25519 signature on " +
                           realm.document_address("changelog_url"));
  // The release had already been accepted when the changelog failed, so its version is still
  // reported.
  EXPECT_EQ(run.game_version, "1.0.0");
  EXPECT_EQ(calls, 0);
}

// The launcher's own update is decided from the Linux members of the release.
class SelfUpdateDecision : public ::testing::Test {
 protected:
  Realm realm{small_client()};
  TempDir launcher_dir;
  std::string launcher = launcher_dir / "Quor_Launcher";
  std::string new_launcher_bytes = "#!/bin/sh\nexit 0\n# new launcher\n";

  void SetUp() override { write_file(launcher, "old launcher bytes"); }

  // The run's result is dropped on purpose: these tests judge the decision by the reported phases.
  // `allow` is the self-update switch and `path` the launcher file that would be replaced.
  std::vector<TelemetryEvent> sync_with_self_update(bool allow, const std::string& path) {
    std::vector<TelemetryEvent> events;
    patch::sync_client(realm.client_dir(), path, realm.base_url(), false, allow,
                       [&](const TelemetryEvent& e) { events.push_back(e); }, {}, nullptr);
    return events;
  }
  // The "self_updating" phase shows that an update was found due, even when the download is later
  // abandoned.
  static bool saw_self_updating(const std::vector<TelemetryEvent>& events) {
    for (const TelemetryEvent& e : events) {
      if (e.phase == "self_updating") return true;
    }
    return false;
  }
  std::string staged() const { return realm.data_dir() + "/Quor/Quor_Launcher.staged"; }
};

TEST_F(SelfUpdateDecision, NotDueCases) {
  const std::string good_sha = patch::sha256_hex(new_launcher_bytes.data(),
                                                 new_launcher_bytes.size());
  // 18 is the length of the text SetUp writes (3 + 1 + 8 + 1 + 5); change both together, or this
  // is no longer the digest of the running file.
  const std::string running_sha = patch::sha256_hex("old launcher bytes", 18);
  // The new launcher really is served, so a case wrongly judged due would find a matching
  // download.
  write_file(realm.service("launcher"), new_launcher_bytes);
  // Each case spoils one condition of an otherwise valid update. A digest must have exactly 64
  // digits, hence one case with the first digit cut off and one with a zero added.
  struct Case {
    const char* name;
    Json members;
  } cases[] = {
      // A valid address and digest: the version rule alone decides.
      {"same version",
       {{"launcher_version_linux", "2.1.8"},
        {"launcher_url_linux", realm.base_url() + "/launcher"},
        {"launcher_sha256_linux", good_sha}}},
      {"older version",
       {{"launcher_version_linux", "2.1.7"},
        {"launcher_url_linux", realm.base_url() + "/launcher"},
        {"launcher_sha256_linux", good_sha}}},
      {"no url", {{"launcher_version_linux", "2.1.9"}, {"launcher_sha256_linux", good_sha}}},
      {"63-digit hash",
       {{"launcher_version_linux", "2.1.9"},
        {"launcher_url_linux", realm.base_url() + "/launcher"},
        {"launcher_sha256_linux", good_sha.substr(1)}}},
      {"65-digit hash",
       {{"launcher_version_linux", "2.1.9"},
        {"launcher_url_linux", realm.base_url() + "/launcher"},
        {"launcher_sha256_linux", good_sha + "0"}}},
      {"running file already has the content",
       {{"launcher_version_linux", "2.1.9"},
        {"launcher_url_linux", realm.base_url() + "/launcher"},
        {"launcher_sha256_linux", running_sha}}},
      {"only the Windows members announce it",
       {{"launcher_version", "9.0"},
        {"launcher_url", realm.base_url() + "/launcher"},
        {"launcher_sha256", good_sha}}},
  };
  for (const Case& c : cases) {
    // update() only adds or overwrites members, so all six are erased first. Otherwise "no url"
    // would inherit the address from "older version" and, with version 2.1.9 and a good digest,
    // become a due update.
    realm.edit_release([&](Json& release) {
      for (const char* key : {"launcher_version", "launcher_url", "launcher_sha256",
                              "launcher_version_linux", "launcher_url_linux",
                              "launcher_sha256_linux"}) {
        release.erase(key);
      }
      release.update(c.members);
    });
    EXPECT_FALSE(saw_self_updating(sync_with_self_update(true, launcher))) << c.name;
  }
}

// The members describe a newer version with a well-formed digest, so only the switch or the empty
// launcher path can be what holds the update back.
TEST_F(SelfUpdateDecision, DisallowedOrNoPathSkipsTheDecision) {
  realm.edit_release([&](Json& release) {
    release["launcher_version_linux"] = "3.0";
    release["launcher_url_linux"] = realm.base_url() + "/launcher";
    release["launcher_sha256_linux"] = std::string(64, 'a');
  });
  EXPECT_FALSE(saw_self_updating(sync_with_self_update(false, launcher)));
  EXPECT_FALSE(saw_self_updating(sync_with_self_update(true, "")));
}

// The digest has the right length but belongs to other bytes, so the update is found due and fails
// only after the download. The run then carries on with the game files, leaving no staged file and
// the running launcher unchanged.
TEST_F(SelfUpdateDecision, WrongHashIsAbandonedSilentlyAndNeverStaged) {
  write_file(realm.service("launcher-new"), new_launcher_bytes);
  realm.edit_release([&](Json& release) {
    release["launcher_version_linux"] = "2.1.9";
    release["launcher_url_linux"] = realm.base_url() + "/launcher-new";
    release["launcher_sha256_linux"] = std::string(64, 'b');
  });
  const std::vector<TelemetryEvent> events = sync_with_self_update(true, launcher);
  EXPECT_TRUE(saw_self_updating(events));
  EXPECT_EQ(events.back().phase, "ready") << "the run goes on to verify the game";
  EXPECT_FALSE(file_exists(staged()));
  EXPECT_EQ(read_file(launcher), "old launcher bytes");
}

}  // namespace
}  // namespace quor::test
