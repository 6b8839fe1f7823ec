// quor_publish verify, as an operator runs it: the real program against a tree the publisher
// wrote, read as a folder and fetched from nginx on loopback, sound and damaged in the ways trees
// get damaged (an upload half done, a CDN that lost an object, a stale cache, an edit by hand,
// the wrong key, a planted link or FIFO). Where a launcher's own run is the judge, it runs too:
// verify says a launcher cannot install exactly when a first install fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/utc_time.h"
#include "support/fault_http_server.h"
#include "support/folder_state.h"
#include "support/process_runner.h"
#include "support/realm_fixture.h"
#include "support/served_release.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"
#include "support/zstd_frames.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLinuxLauncherPath = "launcher/linux-x64/Quor_Launcher";
constexpr const char* kWindowsLauncherPath = "launcher/Quor_Launcher.exe";
constexpr const char* kSoundSummary = "verify: 0 faults, 0 warnings: a launcher can install from ";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

ProcessOutput verify(const std::vector<std::string>& where,
                     const std::string& key = test_key_pair().public_hex) {
  std::vector<std::string> args{"verify"};
  args.insert(args.end(), where.begin(), where.end());
  args.insert(args.end(), {"--public-key", key});
  return run_process(QUOR_PUBLISH_BINARY, args, {}, "", 60000);
}

std::vector<std::string> as_folder(const Realm& realm) { return {"--tree", realm.service("")}; }
std::vector<std::string> as_url(const Realm& realm) { return {"--url", realm.base_url()}; }

// The small client published with both editions' launchers, which nginx serves from the tree.
std::unique_ptr<Realm> realm_with_launchers() {
  auto realm = std::make_unique<Realm>(small_client());
  const std::string linux_launcher = realm->root() + "/linux-launcher";
  const std::string windows_launcher = realm->root() + "/windows-launcher.exe";
  write_file(linux_launcher, fixture_content(70000, 91));
  write_file(windows_launcher, fixture_content(50000, 92));
  realm->republish_in_place(
      small_client(), "1.0.1",
      {"--chunk-size", "65536", "--launcher", linux_launcher, "--launcher-version", "9.0.0",
       "--launcher-url", realm->base_url() + "/" + kLinuxLauncherPath, "--windows-launcher",
       windows_launcher, "--windows-launcher-version", "9.0.0", "--windows-launcher-url",
       realm->base_url() + "/" + kWindowsLauncherPath});
  return realm;
}

// The url of chunk `index` of `path` in the served manifest, and the chunk's raw bytes.
std::string chunk_url(const Realm& realm, const std::string& path, std::size_t index) {
  Json manifest = served_manifest(realm);
  return manifest_entry(manifest, path)["chunks"][index]["url"].get<std::string>();
}

std::string chunk_bytes(const Realm& realm, const std::string& path, std::size_t index) {
  return read_file(realm.source(path)).substr(index * 65536, 65536);
}

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A first install into an empty client folder, by the launcher's own engine.
bool launcher_installs(const Realm& realm) {
  fs::remove_all(realm.client_dir());
  fs::create_directories(realm.client_dir());
  fs::remove(realm.data_dir() + "/Quor/release_serials.json");
  return realm.sync().ok;
}

TEST(PublishVerify, ASoundTreeIsInstallableAsAFolderAndFromItsServer) {
  const std::unique_ptr<Realm> realm = realm_with_launchers();
  const auto before = folder_state(realm->service(""));
  for (const auto& where : {as_folder(*realm), as_url(*realm)}) {
    SCOPED_TRACE(where[1]);
    const ProcessOutput run = verify(where);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, kSoundSummary + where[1])) << run.out;
    EXPECT_TRUE(contains(run.out, "release.json: game version 1.0.1, serial 2, expires ")) << run.out;
    EXPECT_TRUE(contains(run.out, "(30 days left)") || contains(run.out, "(29 days left)"))
        << run.out;
    EXPECT_TRUE(contains(run.out, "verification index and manifest list the same files"))
        << run.out;
    EXPECT_TRUE(contains(run.out, "objects: 15 chunks and 2 launcher executables, 17 as listed"))
        << run.out;
    EXPECT_FALSE(contains(run.out, "fault:")) << run.out;
  }
  // Reading is all it does.
  EXPECT_EQ(folder_state(realm->service("")), before);
  EXPECT_TRUE(launcher_installs(*realm));
}

struct Damage {
  const char* name;
  // Damages the served tree; returns the start of the fault line verify must print.
  std::function<std::string(const Realm&)> apply;
  bool launcher_install_fails;  // what a launcher's first install then does
};

// Each damage in a tree of its own; each is named by its line, read as a folder and fetched
// from nginx alike.
TEST(PublishVerify, EveryDamageIsNamedInItsOwnLine) {
  const std::vector<Damage> damages = {
      {"a chunk missing (an upload half done, a CDN that lost it)",
       [](const Realm& realm) {
         const std::string url = chunk_url(realm, "maps/castle.map", 1);
         fs::remove(realm.service(url));
         return "fault: missing chunk " + url;
       },
       true},
      {"a chunk of other bytes",
       [](const Realm& realm) {
         const std::string url = chunk_url(realm, "maps/castle.map", 2);
         write_file(realm.service(url), zstd_compress(fixture_content(65536, 77)));
         return "fault: chunk " + url + " decompresses to other bytes than its listed digest";
       },
       true},
      {"a chunk that is no zstd object",
       [](const Realm& realm) {
         const std::string url = chunk_url(realm, "engine.exe", 0);
         write_file(realm.service(url), "not zstd at all");
         return "fault: chunk " + url + " does not decompress to its listed 65536 bytes";
       },
       true},
      {"a chunk compressed anew (its bytes right, its object not the one listed)",
       [](const Realm& realm) {
         const std::string url = chunk_url(realm, "maps/castle.map", 3);
         write_file(realm.service(url), zstd_compress(chunk_bytes(realm, "maps/castle.map", 3), 19));
         return "fault: chunk " + url + " decompresses to its chunk but is not the object listed";
       },
       false},
      {"the compressed manifest missing",
       [](const Realm& realm) {
         fs::remove(realm.document("manifest_zst_url"));
         return "fault: missing document " + realm.document_address("manifest_zst_url");
       },
       false},
      {"the verification index missing",
       [](const Realm& realm) {
         fs::remove(realm.document("verify_zst_url"));
         return "fault: missing document " + realm.document_address("verify_zst_url");
       },
       false},
      {"the changelog edited after signing",
       [](const Realm& realm) {
         const std::string changelog = read_file(realm.document("changelog_url"));
         write_file(realm.document("changelog_url"), changelog + " ");
         return "fault: bad signature on document " + realm.document_address("changelog_url");
       },
       true},
      {"the verification index compressed from an edited text",
       [](const Realm& realm) {
         write_file(realm.document("verify_zst_url"), zstd_compress("readme.txt\t100\tab\t1\t0\n"));
         realm.edit_release([](Json& release) { release["verify_raw_size"] = 22; });
         return "fault: bad signature on document " + realm.document_address("verify_zst_url");
       },
       true},
      {"an index and a manifest that disagree",
       [](const Realm& realm) {
         edit_served_index(realm, [](std::string& text) {
           const std::size_t line = text.find("maps/field.map\t5000\t");
           text.replace(line, 20, "maps/field.map\t5001\t");
         });
         return std::string("fault: verification index and manifest disagree on maps/field.map: "
                            "size 5001 in the index, 5000 in the manifest");
       },
       true},
      {"a manifest without its list of files",
       [](const Realm& realm) {
         edit_served_manifest(realm, [](Json& manifest) { manifest = Json{{"files", 5}}; });
         return "fault: manifest " + realm.document_address("manifest_url") +
                ": Invalid manifest schema";
       },
       true},
      {"a manifest with a path out of the client folder",
       [](const Realm& realm) {
         edit_served_manifest(realm, [](Json& manifest) {
           manifest_entry(manifest, "readme.txt")["path"] = "../readme.txt";
         });
         return "fault: manifest " + realm.document_address("manifest_url") +
                ": Unsafe manifest path rejected: ../readme.txt";
       },
       true},
      {"a chunk list short of its file",
       [](const Realm& realm) {
         edit_served_manifest(realm, [](Json& manifest) {
           manifest_entry(manifest, "maps/castle.map")["chunks"].erase(4);
         });
         return "fault: manifest " + realm.document_address("manifest_url") +
                ": Chunk sizes do not add up to the listed size: maps/castle.map";
       },
       true},
      {"an expired release",
       [](const Realm& realm) {
         const std::int64_t expired = now() - 3 * 86400 - 600;
         realm.edit_release(
             [&](Json& release) { release["expires"] = format_rfc3339(expired); });
         return "fault: release expired on " + format_utc_minute(expired) +
                " (3 days ago): launchers refuse it";
       },
       true},
      {"a stale release.json beside a newer signature (a cache, an upload half done)",
       [](const Realm& realm) {
         const std::string old_release = read_file(realm.service("release.json"));
         realm.edit_release([](Json& release) { release["urgent_notice"] = "newer"; });
         write_file(realm.service("release.json"), old_release);
         return "fault: release.json is not signed by the key " + test_key_pair().public_hex;
       },
       true},
      {"the Linux launcher replaced",
       [](const Realm& realm) {
         write_file(realm.service(kLinuxLauncherPath), fixture_content(70001, 91));
         return std::string("fault: launcher (Linux) ");
       },
       false},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    const std::unique_ptr<Realm> realm = realm_with_launchers();
    const std::string fault = damage.apply(*realm);
    for (const auto& where : {as_folder(*realm), as_url(*realm)}) {
      SCOPED_TRACE(where[1]);
      const ProcessOutput run = verify(where);
      EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
      EXPECT_TRUE(contains(run.out, "\n" + fault)) << fault << "\n" << run.out;
      EXPECT_TRUE(contains(run.out, ": a launcher cannot install from " + where[1])) << run.out;
    }
    EXPECT_EQ(launcher_installs(*realm), !damage.launcher_install_fails);
  }
}

// Damage to an object as its address names it: the tree's copy, or what the release's address
// serves.
TEST(PublishVerify, ALauncherObjectIsCheckedWhereItIsServed) {
  const std::unique_ptr<Realm> realm = realm_with_launchers();
  write_file(realm->service(kLinuxLauncherPath), fixture_content(70000, 93));
  const ProcessOutput folder = verify(as_folder(*realm));
  EXPECT_EQ(folder.exit_code, 1);
  EXPECT_TRUE(contains(folder.out, std::string("fault: launcher (Linux) ") + kLinuxLauncherPath +
                                       " differs from its listed digest "))
      << folder.out;
  const ProcessOutput url = verify(as_url(*realm));
  EXPECT_TRUE(contains(url.out, "fault: launcher (Linux) " + realm->base_url() + "/" +
                                    kLinuxLauncherPath + " differs from its listed digest "))
      << url.out;

  // A launcher the tree does not hold may live elsewhere: a folder cannot tell, its server can.
  fs::remove(realm->service(kLinuxLauncherPath));
  fs::remove(realm->service(kWindowsLauncherPath));
  const ProcessOutput offline = verify(as_folder(*realm));
  EXPECT_EQ(offline.exit_code, 0) << offline.out;
  EXPECT_TRUE(contains(offline.out, std::string("warning: launcher (Windows) is not in the tree "
                                                "at ") + kWindowsLauncherPath))
      << offline.out;
  const ProcessOutput served = verify(as_url(*realm));
  EXPECT_EQ(served.exit_code, 1);
  EXPECT_TRUE(contains(served.out, "fault: missing launcher (Windows) " + realm->base_url() + "/" +
                                       kWindowsLauncherPath))
      << served.out;
}

// Without a manifest there are no chunks to check, but the launchers are still checked.
TEST(PublishVerify, WithoutAManifestTheLaunchersAreStillChecked) {
  const std::unique_ptr<Realm> realm = realm_with_launchers();
  write_file(realm->service(kLinuxLauncherPath), fixture_content(70000, 93));
  fs::remove(realm->document("manifest_url"));
  fs::remove(realm->document("manifest_zst_url"));
  const ProcessOutput run = verify(as_folder(*realm));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(contains(run.out, "fault: missing document " + realm->document_address("manifest_url")))
      << run.out;
  EXPECT_TRUE(contains(run.out, std::string("fault: launcher (Linux) ") + kLinuxLauncherPath +
                                    " differs"))
      << run.out;
}

TEST(PublishVerify, AReleaseSignedByAnotherKeyIsRefusedWithNothingElseTrusted) {
  Realm realm(small_client());
  const std::string other_key(64, 'c');
  for (const auto& where : {as_folder(realm), as_url(realm)}) {
    const ProcessOutput run = verify(where, other_key);
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_TRUE(contains(run.out, "fault: release.json is not signed by the key " + other_key))
        << run.out;
    EXPECT_FALSE(contains(run.out, "changelog")) << run.out;
  }
}

// A release close to its expiry still installs, and says so.
TEST(PublishVerify, AReleaseExpiringWithinAWeekIsAWarning) {
  Realm realm(small_client());
  const std::int64_t expires = now() + 3 * 86400 + 600;
  realm.edit_release([&](Json& release) { release["expires"] = format_rfc3339(expires); });
  const ProcessOutput run = verify(as_folder(realm));
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_TRUE(contains(run.out, "warning: release expires on " + format_utc_minute(expires) +
                                    " (3 days left)"))
      << run.out;
  EXPECT_TRUE(contains(run.out, "verify: 0 faults, 1 warning: a launcher can install")) << run.out;
}

TEST(PublishVerify, WrongCommandLinesExitWithTwo) {
  Realm realm(small_client());
  const std::string tree = realm.service("");
  const std::string key = test_key_pair().public_hex;
  const std::vector<std::vector<std::string>> cases = {
      {"verify"},
      {"verify", "--tree", tree},
      {"verify", "--public-key", key},
      {"verify", "--tree", tree, "--url", realm.base_url(), "--public-key", key},
      {"verify", "--tree", tree, "--public-key", key.substr(1)},
      {"verify", "--tree", tree, "--public-key", std::string(64, 'g')},
      {"verify", "--tree", tree, "--public-key", key, "--channel"},
      {"verify", "--tree", tree, "--public-key", key, "--mirror", "http://x"},
      {"verify", "--tree", tree, "--tree", tree, "--public-key", key},
      {"verify", "--url", "ftp://127.0.0.1/", "--public-key", key},
      {"verify", "--tree", "", "--public-key", key},
  };
  for (const auto& args : cases) {
    std::string line;
    for (const std::string& arg : args) line += arg + " ";
    SCOPED_TRACE(line);
    const ProcessOutput run = run_process(QUOR_PUBLISH_BINARY, args);
    EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
    EXPECT_TRUE(contains(run.err, "usage:")) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// A tree someone else may write: a link out of it, a FIFO and a huge file where objects should
// be are named and refused, never followed, read or waited on.
TEST(PublishVerify, AHostileFolderIsRefusedWithoutBlocking) {
  Realm realm(small_client());
  TempDir scratch;
  const std::string tree = scratch / "tree";
  fs::copy(realm.service(""), tree, fs::copy_options::recursive);
  const std::string elsewhere = scratch / "elsewhere";
  fs::copy(realm.service(""), elsewhere, fs::copy_options::recursive);
  const auto address = [&](const char* member) { return realm.document_address(member); };

  // The tree's root may be reached through a link: the operator named it.
  fs::create_directory_symlink(tree, scratch / "current");
  const ProcessOutput through_link = verify({"--tree", scratch / "current"});
  EXPECT_EQ(through_link.exit_code, 0) << through_link.out;

  // Links inside it are never followed, even to the very bytes that belong there.
  const std::string castle = chunk_url(realm, "maps/castle.map", 0);
  const std::string castle_folder = castle.substr(0, castle.rfind('/'));
  fs::remove_all(tree + "/" + castle_folder);
  fs::create_directory_symlink(elsewhere + "/" + castle_folder, tree + "/" + castle_folder);
  const std::string engine = chunk_url(realm, "engine.exe", 1);
  fs::remove(tree + "/" + engine);
  fs::create_symlink(elsewhere + "/" + engine, tree + "/" + engine);
  const std::string field = chunk_url(realm, "maps/field.map", 0);
  fs::remove(tree + "/" + field);
  ASSERT_EQ(mkfifo((tree + "/" + field).c_str(), 0644), 0);
  fs::remove(tree + "/" + address("verify_zst_url"));
  ASSERT_EQ(mkfifo((tree + "/" + address("verify_zst_url")).c_str(), 0644), 0);
  const std::string panel = chunk_url(realm, "data/ui/panel.dds", 0);
  const auto folder_of = [](const std::string& url) { return url.substr(0, url.rfind('/')); };
  for (const std::string& other : {engine, field, panel}) {
    ASSERT_NE(folder_of(other), castle_folder) << "pick chunks of other folders";
  }
  fs::resize_file(tree + "/" + panel, 1ull << 30);  // sparse: nothing written
  fs::remove(tree + "/" + address("manifest_url"));
  fs::create_symlink(elsewhere + "/" + address("manifest_url"), tree + "/" + address("manifest_url"));

  const ProcessOutput run = verify({"--tree", tree});
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  for (const std::string& fault : {
           "fault: chunk " + castle + " refused: " + castle_folder +
               " is a link, which is never followed",
           "fault: chunk " + engine + " refused: it is a link, which is never followed",
           "fault: chunk " + field + " refused: it is not a plain file (a FIFO, a socket or a "
               "device), never read",
           "fault: document " + address("verify_zst_url") +
               " refused: it is not a plain file (a FIFO, a socket or a device), never read",
           "fault: chunk " + panel + " refused: it is larger than the ",
           "fault: document " + address("manifest_url") +
               " refused: it is a link, which is never followed",
       }) {
    EXPECT_TRUE(contains(run.out, fault)) << fault << "\n" << run.out;
  }

  fs::remove(tree + "/release.json");
  fs::create_symlink(elsewhere + "/release.json", tree + "/release.json");
  const ProcessOutput no_release = verify({"--tree", tree});
  EXPECT_EQ(no_release.exit_code, 1);
  EXPECT_TRUE(contains(no_release.out, "fault: release.json refused: it is a link, which is never "
                                       "followed"))
      << no_release.out;
}

// Every file of a tree served by a FaultHttpServer route of its own, which a test can then make
// misbehave.
void serve_tree(FaultHttpServer& server, const std::string& tree) {
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = fs::relative(entry.path(), tree).string();
    server.set_route("/" + rel, ranged(ok_body(read_file(entry.path().string()))));
  }
}

// Over HTTP verify is a launcher: its user agent, its retries.
TEST(PublishVerify, OverHttpItFetchesAsALauncherDoes) {
  Realm realm(small_client());
  FaultHttpServer server;
  serve_tree(server, realm.service(""));
  const std::string flaky = "/" + chunk_url(realm, "maps/castle.map", 2);
  server.set_route(flaky, {status_only(503), ranged(ok_body(read_file(realm.service(flaky))))});
  const ProcessOutput run = verify({"--url", server.base_url()});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(server.requests_for(flaky).size(), 2u);
  for (const RecordedRequest& request : server.requests()) {
    EXPECT_EQ(request.user_agent, "OSMARINDLauncher/2.1.8") << request.path;
  }
}

// A server that stops answering is not waited on for every object of the tree.
TEST(PublishVerify, AServerThatStopsAnsweringIsGivenUpOn) {
  Realm realm({{"data/big.pak", 6 * 65536 * 16, 4}});
  FaultHttpServer server;
  serve_tree(server, realm.service(""));
  FaultResponse silent;
  silent.hang_up = true;
  const Json manifest = served_manifest(realm);
  for (const Json& chunk : manifest["files"][0]["chunks"]) {
    server.set_route("/" + chunk["url"].get<std::string>(), silent);
  }
  const ProcessOutput run = verify({"--url", server.base_url()});
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_TRUE(contains(run.out, "fault: giving up: " + server.base_url() + " stopped answering ("))
      << run.out;
  EXPECT_LT(server.requests().size(), 96u * 3);

}

TEST(PublishVerify, NoServerAtAllFailsAtTheRelease) {
  std::string gone;
  {
    FaultHttpServer server;
    gone = server.base_url();
  }
  const ProcessOutput nobody = verify({"--url", gone});
  EXPECT_EQ(nobody.exit_code, 1);
  EXPECT_TRUE(contains(nobody.out, "fault: release.json cannot be fetched: ")) << nobody.out;
}

}  // namespace
}  // namespace quor::test
