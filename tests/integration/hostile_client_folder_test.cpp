// The engine against a client folder someone has tampered with, and against its own failures:
// links planted where the launcher writes scratch files, named pipes at listed paths, a client
// folder named relatively while the game runs, a worker thread that throws, and a service whose
// valid chunks do not build the listed file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"
#include "patch/install_state.h"
#include "patch/worker_hook.h"
#include "platform/platform.h"
#include "support/background_process.h"
#include "support/realm_fixture.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"
#include "support/wine_style_lock.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using patch::SyncResult;

constexpr const char* kGameRunning =
    "Dravelin client (engine.exe) is currently running. Close it before applying updates.";

void expect_same_as_source(const Realm& realm, const std::vector<FixtureFile>& files) {
  for (const FixtureFile& file : files) {
    EXPECT_EQ(read_file(realm.client(file.path)), read_file(realm.source(file.path)))
        << file.path << " differs from the published file";
  }
}

void expect_plain_files(const Realm& realm, const std::vector<FixtureFile>& files) {
  for (const FixtureFile& file : files) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(realm.client(file.path)))) << file.path;
  }
}

SyncResult sync_folder(const Realm& realm, const std::string& client_dir, bool full = false) {
  return patch::sync_client(client_dir, "", realm.base_url(), full, false, {}, {}, nullptr);
}

// ---- Links planted where the launcher writes scratch files -----------------------------------

TEST(HostileClientFolder, PlantedLinksAtScratchPathsLeaveTheirTargetsUntouched) {
  const std::vector<FixtureFile> files = small_client();
  Realm realm(files);
  TempDir outside("quor-victim");
  const std::vector<std::string> planted = {
      realm.client(std::string(".quor_staging/") + patch::staging_file_name("maps/castle.map")),
      realm.client(std::string(".quor_staging/") + patch::staging_file_name("engine.exe")),
      realm.client(".quor_version.tmp"),
      realm.data_dir() + "/Quor/file_index.json.tmp",
  };
  std::vector<std::string> victims;
  for (std::size_t i = 0; i < planted.size(); ++i) {
    victims.push_back(outside / ("victim" + std::to_string(i)));
    write_file(victims.back(), "precious " + std::to_string(i));
    fs::create_directories(fs::path(planted[i]).parent_path());
    fs::create_symlink(victims.back(), planted[i]);
  }

  const SyncResult run = realm.sync();

  ASSERT_TRUE(run.ok) << run.error;
  for (std::size_t i = 0; i < victims.size(); ++i) {
    EXPECT_EQ(read_file(victims[i]), "precious " + std::to_string(i)) << planted[i];
  }
  expect_same_as_source(realm, files);
  expect_plain_files(realm, files);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(realm.client(".quor_version"))));
}

TEST(HostileClientFolder, StagingFolderReplacedByALinkIsNotWrittenThrough) {
  const std::vector<FixtureFile> files = small_client();
  Realm realm(files);
  TempDir outside("quor-victim");
  fs::create_directory_symlink(outside.path(), realm.client(".quor_staging"));

  const SyncResult run = realm.sync();

  ASSERT_TRUE(run.ok) << run.error;
  expect_same_as_source(realm, files);
  EXPECT_TRUE(fs::is_empty(outside.path())) << "nothing was staged in the linked folder";
}

// ---- Folders swapped for links while a run works in them ---------------------------------------

std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// Another user who may write the client folder swaps the staging folder for a link to a folder of
// the player's at the moment the run starts clearing it (renameat2 with RENAME_EXCHANGE, as such a
// user would, watching with inotify). The run goes on in the folder it opened: nothing of the
// player's is removed, nothing is staged there, and the client ends as published.
TEST(HostileClientFolder, StagingFolderSwappedForALinkWhileItIsClearedLosesNothingOutside) {
  const std::vector<FixtureFile> files = small_client();
  Realm realm(files);
  ASSERT_TRUE(realm.sync().ok);
  fs::resize_file(realm.client("maps/castle.map"), 100);
  TempDir victim("quor-victim");
  write_file(victim / "notes.txt", "the player's own");
  write_file(victim / "left.tmp", "also the player's");
  write_file(realm.client(".quor_staging/left.tmp"), "left over");
  fs::create_directories(realm.client(".quor_staging/old/deeper"));
  fs::create_directory_symlink(victim.path(), realm.client("swap"));
  bool swapped = false;
  platform::testing::set_io_hook([&](platform::testing::IoOperation operation, const std::string&) {
    if (operation == platform::testing::IoOperation::remove && !swapped) {
      swapped = ::renameat2(AT_FDCWD, realm.client(".quor_staging").c_str(), AT_FDCWD,
                            realm.client("swap").c_str(), RENAME_EXCHANGE) == 0;
    }
    return 0;
  });
  const SyncResult run = realm.sync();
  platform::testing::set_io_hook({});

  ASSERT_TRUE(swapped);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(names_in(victim.path()), (std::set<std::string>{"left.tmp", "notes.txt"}));
  EXPECT_EQ(read_file(victim / "notes.txt"), "the player's own");
  EXPECT_EQ(read_file(victim / "left.tmp"), "also the player's");
  expect_same_as_source(realm, files);
  expect_plain_files(realm, files);
  EXPECT_FALSE(fs::exists(fs::symlink_status(realm.client(".quor_staging"))))
      << "the link in its place goes, never what it leads to";
}

// A folder of the client swapped for a link to a folder of the player's: a repaired file is never
// moved into it, whatever that folder holds under the same name. The link is not the release's
// folder: it goes, and a real folder takes its place.
TEST(HostileClientFolder, AFolderOnTheWaySwappedForALinkIsNeverWrittenThrough) {
  const std::vector<FixtureFile> files = small_client();
  Realm realm(files);
  ASSERT_TRUE(realm.sync().ok);
  TempDir victim("quor-victim");
  write_file(victim / "castle.map", "the player's own castle.map");
  fs::rename(realm.client("maps"), realm.root() + "/maps.moved");
  fs::create_directory_symlink(victim.path(), realm.client("maps"));

  const SyncResult run = realm.sync();

  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.files_updated, 2u);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(realm.client("maps"))));
  expect_plain_files(realm, files);
  expect_same_as_source(realm, files);
  EXPECT_EQ(names_in(victim.path()), std::set<std::string>{"castle.map"});
  EXPECT_EQ(read_file(victim / "castle.map"), "the player's own castle.map");
}

// Another process puts a file of its own in place of a finished staging file after it was synced
// and checked (a file of one chunk, whose digest is its checked chunk's): what is moved is only
// ever the file the run made, so the run ends and the old file stays. The swap is made from the
// run's own file operations, at a point the run reaches only after the check, so it never meets
// the file while it is still being synced.
TEST(HostileClientFolder, AStagingFileReplacedAfterItWasCheckedIsNeverInstalled) {
  using platform::testing::IoOperation;
  const struct {
    const char* name;
    IoOperation swapped_at;  // the first such operation of the run on the staging file's name
    const char* expected;
  } cases[] = {
      {"between the check and the open of the file to move", IoOperation::open_for_read,
       "Final file SHA-256 check failed: readme.txt"},
      {"between that open and the move itself", IoOperation::rename,
       "Atomic replace failed (readme.txt, winerr="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<FixtureFile> files = small_client();
    Realm realm(files);
    ASSERT_TRUE(realm.sync().ok);
    write_file(realm.client("readme.txt"), std::string(50, 'x'));
    const std::string staged =
        realm.client(".quor_staging/" + patch::staging_file_name("readme.txt"));
    // The move names its target; every other operation the staging file's own name.
    const std::string watched =
        c.swapped_at == IoOperation::rename ? realm.client("readme.txt") : staged;
    std::atomic<bool> replaced{false};
    platform::testing::set_io_hook([&](IoOperation operation, const std::string& path) {
      if (operation == c.swapped_at && path == watched && !replaced.exchange(true)) {
        write_file(realm.root() + "/theirs", std::string(100, 'z'));
        fs::rename(realm.root() + "/theirs", staged);
      }
      return 0;
    });
    const SyncResult run = realm.sync();
    platform::testing::set_io_hook({});

    ASSERT_TRUE(replaced);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.error.rfind(c.expected, 0), 0u) << run.error;
    EXPECT_EQ(read_file(realm.client("readme.txt")), std::string(50, 'x')) << "the old file stays";
    const SyncResult next = realm.sync();
    ASSERT_TRUE(next.ok) << next.error;
    expect_same_as_source(realm, files);
  }
}

// A leftover that cannot be removed (here the removal is refused) ends the run before anything is
// staged beside it: the run never counts a staging folder clean that is not.
TEST(HostileClientFolder, ALeftoverThatCannotBeRemovedEndsTheRunBeforeAnythingIsStaged) {
  const std::vector<FixtureFile> files = small_client();
  Realm realm(files);
  ASSERT_TRUE(realm.sync().ok);
  fs::resize_file(realm.client("maps/castle.map"), 100);
  write_file(realm.client(".quor_staging/stuck.tmp"), "cannot go");
  platform::testing::set_io_hook([](platform::testing::IoOperation operation, const std::string&) {
    return operation == platform::testing::IoOperation::remove ? EACCES : 0;
  });
  const SyncResult run = realm.sync();
  platform::testing::set_io_hook({});

  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.error, "Cannot clear the staging folder: " + realm.client(".quor_staging"));
  EXPECT_EQ(names_in(realm.client(".quor_staging")), std::set<std::string>{"stuck.tmp"});
  EXPECT_EQ(fs::file_size(realm.client("maps/castle.map")), 100u) << "nothing was replaced";
}

// Launchers of the other edition (the Windows one under Wine, from any prefix) take the lock file
// of the client folder with a byte-range lock; Python's lockf takes the same lock Wine does.
TEST(HostileClientFolder, ALockOnTheClientFoldersLockFileIsMet) {
  const std::vector<FixtureFile> files = small_client();
  Realm realm(files);
  ASSERT_TRUE(realm.sync().ok);
  const std::string lock_file = realm.client(".quor_lock");
  EXPECT_FALSE(fs::exists(lock_file)) << "the lock file goes with the run";
  write_file(lock_file, "");
  const auto other_edition = hold_wine_style_lock(lock_file);
  ASSERT_NE(other_edition, nullptr);
  fs::resize_file(realm.client("maps/castle.map"), 100);

  const SyncResult refused = realm.sync();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error,
            "Another launcher is updating this client folder: " + realm.client_dir());
  EXPECT_EQ(fs::file_size(realm.client("maps/castle.map")), 100u);

  other_edition->stop();
  const SyncResult after = realm.sync();
  ASSERT_TRUE(after.ok) << after.error;
  expect_same_as_source(realm, files);
}

// A listed file "maps" and a listed folder "maps.tmp": staging names never meet listed paths.
TEST(HostileClientFolder, AListedPathThatLooksLikeAStagingNameInstallsAndRepairs) {
  const std::vector<FixtureFile> files = {
      {"maps", 70000, 1}, {"maps.tmp/x.bin", 70000, 2}, {"a.dat.tmp", 1000, 3}, {"a.dat", 10, 4}};
  Realm realm(files);
  const SyncResult install = realm.sync();
  ASSERT_TRUE(install.ok) << install.error;
  expect_same_as_source(realm, files);
  const std::vector<FixtureFile> changed = {
      {"maps", 70000, 11}, {"maps.tmp/x.bin", 70000, 12}, {"a.dat.tmp", 1000, 13}, {"a.dat", 10, 14}};
  realm.republish(changed, "1.0.1");
  const SyncResult repair = realm.sync();
  ASSERT_TRUE(repair.ok) << repair.error;
  EXPECT_EQ(repair.files_updated, 4u);
  expect_same_as_source(realm, changed);
}

// ---- What an interrupted run seems to have left ----------------------------------------------

// A run keeps staging files from one run to the next, so someone else may have put something at
// a staging name meanwhile: a link, a pipe, a second name of a file elsewhere, a file or folder
// anyone may write. Here each holds exactly the bytes the run would keep, yet none is trusted:
// every piece of the file is downloaded, nothing outside the staging folder is read through or
// changed, and a plain file of the published content ends at the listed path.
TEST(HostileClientFolder, StagingEntriesThatAreNotPrivatePlainFilesAreNotKept) {
  const std::vector<FixtureFile> files = small_client();
  const std::string kTarget = "maps/castle.map";
  constexpr int kPieces = 5;  // castle.map in the realm's 64 KiB chunks
  const struct {
    const char* name;
    // Plants the entry at `staging` (castle.map's staging name) with the help of `outside`, a
    // folder away from the client holding `published` as "castle.map.tmp".
    std::function<void(const std::string& staging, const std::string& outside)> plant;
    bool needs_root = false;  // to give a file away
  } cases[] = {
      {"a link to a file holding the published bytes",
       [](const std::string& staging, const std::string& outside) {
         fs::create_symlink(outside + "/castle.map.tmp", staging);
       }},
      {"a second name of a file elsewhere",
       [](const std::string& staging, const std::string& outside) {
         fs::create_hard_link(outside + "/castle.map.tmp", staging);
       }},
      {"a named pipe",
       [](const std::string& staging, const std::string&) {
         ASSERT_EQ(::mkfifo(staging.c_str(), 0600), 0);
       }},
      {"a file anyone may write",
       [](const std::string& staging, const std::string& outside) {
         fs::copy_file(outside + "/castle.map.tmp", staging);
         fs::permissions(staging, fs::perms::others_write, fs::perm_options::add);
       }},
      {"a file of another user",
       [](const std::string& staging, const std::string& outside) {
         fs::copy_file(outside + "/castle.map.tmp", staging);
         ASSERT_EQ(::chown(staging.c_str(), ::geteuid() + 1, ::getegid()), 0);
       },
       true},
      {"the staging folder anyone may write",
       [](const std::string& staging, const std::string& outside) {
         fs::copy_file(outside + "/castle.map.tmp", staging);
         fs::permissions(fs::path(staging).parent_path(), fs::perms::others_write,
                         fs::perm_options::add);
       }},
      {"the staging folder of another user",
       [](const std::string& staging, const std::string& outside) {
         fs::copy_file(outside + "/castle.map.tmp", staging);
         ASSERT_EQ(::chown(fs::path(staging).parent_path().c_str(), ::geteuid() + 1, ::getegid()),
                   0);
       },
       true},
      {"the staging folder a link",
       [](const std::string& staging, const std::string& outside) {
         const fs::path root = fs::path(staging).parent_path();
         fs::remove_all(root);
         fs::copy_file(fs::path(outside) / "castle.map.tmp",
                       fs::path(outside) / fs::path(staging).filename());
         fs::create_directory_symlink(outside, root);
       }},
      {"the file where older launchers staged it, in a folder tree",
       [](const std::string& staging, const std::string& outside) {
         const fs::path old = fs::path(staging).parent_path() / "maps";
         fs::create_directories(old);
         fs::copy_file(fs::path(outside) / "castle.map.tmp", old / "castle.map.tmp");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    Realm realm(files);
    ASSERT_TRUE(realm.sync().ok);
    TempDir outside("quor-victim");
    const std::string published = read_file(realm.source(kTarget));
    write_file(outside / "castle.map.tmp", published);
    const std::string staging =
        realm.client(std::string(".quor_staging/") + patch::staging_file_name(kTarget));
    fs::create_directories(fs::path(staging).parent_path());
    c.plant(staging, outside.path());
    if (::testing::Test::HasFatalFailure()) return;
    fs::resize_file(realm.client(kTarget), 100);
    const int requests_before = realm.nginx().request_count("/chunks/");

    const SyncResult run = realm.sync();

    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(realm.nginx().request_count("/chunks/") - requests_before, kPieces)
        << "nothing was kept";
    expect_same_as_source(realm, files);
    expect_plain_files(realm, files);
    EXPECT_EQ(read_file(outside / "castle.map.tmp"), published) << "the file elsewhere is as it was";
    EXPECT_FALSE(fs::exists(fs::symlink_status(realm.client(".quor_staging"))));
  }
}

// ---- Named pipes at listed paths ---------------------------------------------------------------

TEST(HostileClientFolder, NamedPipeAtAListedPathIsRepairedWithoutBlocking) {
  const std::vector<FixtureFile> files = small_client();
  const struct {
    const char* path;  // "sound/a.ogg" is listed with 0 bytes, the size a pipe reports
    bool full_check;
  } cases[] = {{"maps/castle.map", false}, {"sound/a.ogg", false}, {"sound/a.ogg", true},
               {"maps/castle.map", true}};
  Realm realm(files);
  ASSERT_TRUE(realm.sync().ok);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.full_check ? " (full check)" : ""));
    fs::remove(realm.client(c.path));
    ASSERT_EQ(::mkfifo(realm.client(c.path).c_str(), 0644), 0);

    const SyncResult run = realm.sync(c.full_check);

    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.files_updated, 1u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(realm.client(c.path))));
    EXPECT_EQ(read_file(realm.client(c.path)), read_file(realm.source(c.path)));
  }
}

// ---- The running-game guard with a folder named another way -----------------------------------

class WorkingFolder {
 public:
  explicit WorkingFolder(const std::string& folder) : previous_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~WorkingFolder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

TEST(HostileClientFolder, GuardHoldsForRelativeAndNonCanonicalFolderNames) {
  const std::vector<FixtureFile> files = small_client();
  Realm realm(files);
  ASSERT_TRUE(realm.sync().ok);
  fs::copy_file("/bin/sleep", realm.client("engine.exe"), fs::copy_options::overwrite_existing);
  const std::string engine_before = read_file(realm.client("engine.exe"));
  BackgroundProcess game({realm.client("engine.exe"), "60"});
  WorkingFolder in_root(realm.root());
  const std::string link = realm.root() + "/client-link";
  fs::create_directory_symlink(realm.client_dir(), link);

  const std::string names[] = {"client", "./client/", realm.root() + "//client",
                               realm.root() + "/source/../client", "client-link"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const SyncResult refused = sync_folder(realm, name);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, kGameRunning);
    EXPECT_EQ(read_file(realm.client("engine.exe")), engine_before);
  }
}

// ---- A worker that throws ----------------------------------------------------------------------

class WorkerHook {
 public:
  explicit WorkerHook(patch::testing::WorkerHook hook) { patch::testing::set_worker_hook(hook); }
  ~WorkerHook() { patch::testing::set_worker_hook({}); }
};

TEST(HostileClientFolder, AWorkerThatThrowsEndsTheRunWithItsText) {
  const std::vector<FixtureFile> files = small_client();
  const struct {
    const char* stage;
    bool bad_alloc;
    const char* expected;
  } cases[] = {
      {"verify", false, "Verification worker failed: disk on fire"},
      {"verify", true, "Out of memory in verification worker"},
      {"chunk", false, "Chunk download worker failed: disk on fire"},
      {"chunk", true, "Out of memory in chunk download worker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + (c.bad_alloc ? " bad_alloc" : " runtime_error"));
    Realm realm(files);
    std::vector<patch::TelemetryEvent> events;
    SyncResult run;
    {
      WorkerHook hook([&c](const char* stage) {
        if (std::string(stage) != c.stage) return;
        if (c.bad_alloc) throw std::bad_alloc();
        throw std::runtime_error("disk on fire");
      });
      run = realm.sync(false, &events);
    }

    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.error, c.expected);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().phase, "error");
    EXPECT_EQ(events.back().error, c.expected);
    EXPECT_FALSE(fs::exists(realm.client("engine.exe"))) << "nothing was installed";

    const SyncResult next = realm.sync();
    ASSERT_TRUE(next.ok) << next.error;
    expect_same_as_source(realm, files);
  }
}

// ---- The final digest check of an assembled file -------------------------------------------

// The served manifest's name as the release gives it.
std::string manifest_name(const Realm& realm) {
  const Json release = Json::parse(read_file(realm.service("release.json")));
  return release.value("manifest_url", std::string("manifest.json"));
}

// Publishes the served manifest with `edit` applied, signed with the test key; the release then
// offers the plain form only, and with `without_index` no verification index either (the
// manifest's digests are then those of the verification list).
template <typename Edit>
void publish_edited_manifest(const Realm& realm, Edit edit, bool without_index = false) {
  const std::string name = manifest_name(realm);
  Json manifest = Json::parse(read_file(realm.service(name)));
  edit(manifest);
  const std::string bytes = manifest.dump();
  write_file(realm.service(name), bytes);
  realm.resign(name);
  realm.edit_release([&](Json& release) {
    release.erase("manifest_zst_url");
    release["manifest_sig"] = sign_hex(bytes);
    if (without_index) release.erase("verify_zst_url");
  });
}

Json& listed_file(Json& manifest, const std::string& path) {
  for (Json& file : manifest["files"]) {
    if (file["path"] == path) return file;
  }
  throw std::runtime_error("not listed: " + path);
}

Json& chunks_of(Json& manifest, const std::string& path) {
  return listed_file(manifest, path)["chunks"];
}

// Chunks that each pass their own digest check and add up to the listed size, yet do not build
// the listed file: the file's own digest is the last word, and the old file stays.
TEST(HostileClientFolder, ChunksThatDoNotBuildTheListedFileAreRefusedBeforeTheReplace) {
  const struct {
    const char* name;
    std::function<void(Json& manifest)> edit;
    bool changes_listed_digest = false;  // the file's own digest too: no verification index
  } cases[] = {
      {"valid chunks in the wrong order",
       [](Json& manifest) {
         Json& chunks = chunks_of(manifest, "a.dat");
         ASSERT_GE(chunks.size(), 2u);
         std::swap(chunks[0], chunks[1]);
       }},
      // One digest then stands for chunks of two sizes: the download gives the bytes of b.dat's
      // chunk, shorter than a.dat's first place, which would keep a zero-filled stretch.
      {"a.dat's first chunk under the digest of b.dat's shorter last chunk",
       [](Json& manifest) {
         Json& a = chunks_of(manifest, "a.dat");
         const Json& b = chunks_of(manifest, "b.dat");
         ASSERT_LT(b.back()["raw_size"], a[0]["raw_size"]);
         a[0]["sha256"] = b.back()["sha256"];
       }},
      // A file of one chunk is that chunk: here its digest is b.dat's shorter last chunk's, as
      // is the file's own, and the download gives that chunk's bytes, too few to fill the file.
      {"a.dat as one chunk under the digest of b.dat's shorter last chunk, also its own digest",
       [](Json& manifest) {
         Json& a = listed_file(manifest, "a.dat");
         const Json& b_last = chunks_of(manifest, "b.dat").back();
         Json chunk = b_last;
         chunk["raw_size"] = a["size"];
         a["chunks"] = Json::array({chunk});
         a["sha256"] = b_last["sha256"];
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<FixtureFile> files = {{"a.dat", 200000, 61}, {"b.dat", 100000, 62}};
    Realm realm(files);
    ASSERT_TRUE(realm.sync().ok);
    publish_edited_manifest(realm, c.edit, c.changes_listed_digest);
    fs::resize_file(realm.client("a.dat"), 100);
    fs::resize_file(realm.client("b.dat"), 100);
    const std::string old_bytes = read_file(realm.client("a.dat"));

    const SyncResult run = realm.sync();

    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.error, "Final file SHA-256 check failed: a.dat");
    EXPECT_TRUE(read_file(realm.client("a.dat")) == old_bytes) << "a.dat was replaced";
  }
}

}  // namespace
}  // namespace quor::test
