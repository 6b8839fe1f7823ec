// Updates through deltas from the previous release, against a real nginx: a file whose bytes are
// exactly the old file a delta names is rebuilt from that delta alone; any other file, and every
// delta that cannot be used -- missing, damaged, decoding to other bytes, meeting an old file
// changed since the check or a link in its place, or no room for the new file -- leaves its file
// to its chunks, and the update ends as it would have without deltas.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "patch/install_state.h"
#include "patch/sha256.h"
#include "platform/platform.h"
#include "quor/patch/sync.h"
#include "support/process_runner.h"
#include "support/realm_fixture.h"
#include "support/served_release.h"
#include "support/still_budget_clock.h"
#include "support/temp_dir.h"
#include "support/zstd_frames.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using patch::SyncResult;
using patch::TelemetryEvent;
using platform::testing::IoOperation;

const std::vector<std::string> kFixedChunks = {"--chunking", "fixed", "--chunk-size", "65536"};
const std::vector<std::string> kContentChunks = {"--chunking", "cdc", "--chunk-min", "8192",
                                                 "--chunk-avg", "32768", "--chunk-max",
                                                 "131072"};
constexpr const char* kPack = "data/pack.pak";
constexpr const char* kScript = "scripts/quest.lua";
constexpr const char* kKept = "data/kept.dat";

std::string digest(const std::string& bytes) {
  return patch::sha256_hex(bytes.data(), bytes.size());
}

// Release 2's pack: 3000 bytes inserted early (every fixed chunk after them moves) and 2000
// overwritten later. Its script: 100 bytes rewritten.
std::string edited_pack(const std::string& old) {
  return old.substr(0, 100000) + std::string(3000, 'N') + old.substr(100000, 300000) +
         std::string(2000, 'O') + old.substr(402000);
}
std::string edited_script(std::string old) {
  old.replace(20000, 100, std::string(100, 'S'));
  return old;
}

// Rewrites `path` with `bytes` of its size and gives it back its last-write time, as a program
// that keeps the time would: a stamp of that size and time still vouches for the old digest.
void rewrite_keeping_time(const std::string& path, const std::string& bytes) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Lists for `path` a delta object that is a sound zstd frame of `bytes` (decoding to them whatever
// the old file), signed into the served manifest as the file's delta.
void offer_delta_of(const Realm& realm, const std::string& path, const std::string& bytes) {
  const std::string object = zstd_compress(bytes);
  const std::string sha = digest(object);
  write_file(realm.service("deltas/other/" + sha + ".zst"), object);
  edit_served_manifest(realm, [&](Json& manifest) {
    Json& delta = manifest_entry(manifest, path)["delta"];
    delta["sha256"] = sha;
    delta["size"] = object.size();
    delta["url"] = "deltas/other/" + sha + ".zst";
  });
}

// Installs an io hook for the life of the object.
class ScopedIoHook {
 public:
  explicit ScopedIoHook(platform::testing::IoHook hook) { platform::testing::set_io_hook(hook); }
  ~ScopedIoHook() { platform::testing::set_io_hook({}); }
  ScopedIoHook(const ScopedIoHook&) = delete;
  ScopedIoHook& operator=(const ScopedIoHook&) = delete;
};

// A realm whose release 1 is installed and whose release 2 changes the pack and the script at
// their paths, with deltas from release 1.
class DeltaUpdate : public ::testing::Test {
 public:
  void start(const std::vector<std::string>& chunking = kFixedChunks,
             const std::vector<std::string>& extra = {}) {
    chunking_ = chunking;
    realm_.reset();  // its settings go before the next realm's are set
    realm_ = std::make_unique<Realm>(
        std::vector<FixtureFile>{{kPack, 600000, 1}, {kScript, 40000, 2}, {kKept, 90000, 3}},
        "1.0.0", chunking);
    ASSERT_TRUE(realm_->sync().ok);
    old_pack_ = read_file(realm_->source(kPack));
    old_script_ = read_file(realm_->source(kScript));
    new_pack_ = edited_pack(old_pack_);
    new_script_ = edited_script(old_script_);
    write_file(realm_->source(kPack), new_pack_);
    write_file(realm_->source(kScript), new_script_);
    std::vector<std::string> args = chunking;
    args.insert(args.end(), extra.begin(), extra.end());
    realm_->republish_source("1.0.1", args);
  }

  const Realm& realm() const { return *realm_; }

  // The delta the served manifest offers for `path`; null when none.
  Json delta_of(const std::string& path) const {
    Json manifest = served_manifest(*realm_);
    const Json& entry = manifest_entry(manifest, path);
    return entry.contains("delta") ? entry["delta"] : Json();
  }

  // Runs an update and counts what nginx served for it.
  struct Served {
    SyncResult run;
    int delta_requests = 0;
    int chunk_requests = 0;
    unsigned long long delta_bytes = 0;
    unsigned long long chunk_bytes = 0;
  };
  Served update(bool full_check = false, std::vector<TelemetryEvent>* events = nullptr) const {
    const unsigned long long mark = realm_->nginx().connection_mark();
    const int deltas_before = realm_->nginx().request_count("/deltas/");
    const int chunks_before = realm_->nginx().request_count("/chunks/");
    Served served;
    served.run = realm_->sync(full_check, events);
    served.delta_requests = realm_->nginx().request_count("/deltas/") - deltas_before;
    served.chunk_requests = realm_->nginx().request_count("/chunks/") - chunks_before;
    served.delta_bytes = realm_->nginx().body_bytes_sent_between("/deltas/", mark);
    served.chunk_bytes = realm_->nginx().body_bytes_sent_between("/chunks/", mark);
    return served;
  }

  void expect_release_2() const {
    EXPECT_EQ(read_file(realm_->client(kPack)), new_pack_);
    EXPECT_EQ(read_file(realm_->client(kScript)), new_script_);
    EXPECT_EQ(read_file(realm_->client(kKept)), read_file(realm_->source(kKept)));
    EXPECT_FALSE(file_exists(realm_->client(patch::kStagingFolderName)))
        << "nothing of a delta is left behind";
    const SyncResult again = realm_->sync();
    EXPECT_TRUE(again.ok && again.up_to_date) << again.error;
  }

  std::vector<std::string> chunking_;
  std::unique_ptr<Realm> realm_;
  std::string old_pack_, old_script_, new_pack_, new_script_;
};

// Each changed file is rebuilt from its delta; the bytes the update downloads are the deltas,
// as nginx counted them, and the progress and the result count them.
TEST_F(DeltaUpdate, ChangedFilesArePatchedByTheirDeltasAlone) {
  for (const auto& chunking : {kFixedChunks, kContentChunks}) {
    SCOPED_TRACE(chunking[1]);
    start(chunking);
    const Json pack = delta_of(kPack);
    const Json script = delta_of(kScript);
    ASSERT_TRUE(pack.is_object() && script.is_object()) << "the manifest offers both deltas";
    EXPECT_TRUE(delta_of(kKept).is_null()) << "an unchanged file has none";
    EXPECT_EQ(pack["from"], digest(old_pack_));
    EXPECT_EQ(pack["from_size"], old_pack_.size());
    EXPECT_EQ(script["from"], digest(old_script_));
    const std::uint64_t delta_sizes =
        pack["size"].get<std::uint64_t>() + script["size"].get<std::uint64_t>();

    std::vector<TelemetryEvent> events;
    const Served served = update(false, &events);
    ASSERT_TRUE(served.run.ok) << served.run.error;
    EXPECT_EQ(served.run.files_updated, 2u);
    EXPECT_EQ(served.delta_requests, 2);
    EXPECT_EQ(served.chunk_requests, 0) << "nothing needed a chunk";
    EXPECT_EQ(served.delta_bytes, delta_sizes);
    EXPECT_EQ(served.run.dl_bytes, delta_sizes);
    constexpr std::uint64_t kChangedBytes = 3000 + 2000 + 100;
    EXPECT_LT(delta_sizes, 4 * kChangedBytes) << "the deltas hold what changed, not the files";
    const auto downloading = std::find_if(events.begin(), events.end(), [](const auto& e) {
      return e.phase == "downloading";
    });
    ASSERT_NE(downloading, events.end());
    EXPECT_EQ(downloading->bytes_download_total, delta_sizes);
    expect_release_2();
  }
}

// A file whose bytes are not the old file the delta names -- damaged after the install, so that
// the check does not know them, or found by a full check to be others -- gets its chunks; the
// other file still gets its delta.
TEST_F(DeltaUpdate, AFileWhoseBytesAreNotTheDeltasSourceDownloadsItsChunks) {
  for (const bool full_check : {false, true}) {
    SCOPED_TRACE(full_check ? "full check" : "fast path");
    start();
    std::string damaged = old_pack_;
    damaged[5000] ^= 0x55;
    write_file(realm().client(kPack), damaged);  // a new last-write time: the stamp is stale
    const Served served = update(full_check);
    ASSERT_TRUE(served.run.ok) << served.run.error;
    EXPECT_EQ(served.delta_requests, 1) << "the script's only";
    EXPECT_GT(served.chunk_requests, 0);
    expect_release_2();
  }
}

// The check trusts a stamp of the file's present size and time for its digest, as it trusts one
// for an intact file: a file rewritten behind the stamp's back is taken for the old file, its
// delta is fetched, rebuilds other bytes, and the file falls back to its chunks. A full check
// trusts no stamp: it finds the other bytes itself and fetches no delta for them; and of an
// untouched file it learns the digest the delta names.
TEST_F(DeltaUpdate, TheFastPathTrustsTheStampsDigestAndAFullCheckItsOwn) {
  const struct {
    const char* name;
    bool rewrite;
    bool full_check;
    int delta_requests;
    bool chunks;
  } cases[] = {
      {"rewritten, fast path: the stamp is trusted", true, false, 2, true},
      {"rewritten, full check: the bytes are hashed", true, true, 1, true},
      {"untouched, full check: the old file is hashed and patched", false, true, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    if (c.rewrite) {
      std::string other = old_pack_;
      other[300000] ^= 0x01;
      rewrite_keeping_time(realm().client(kPack), other);
    }
    const Served served = update(c.full_check);
    ASSERT_TRUE(served.run.ok) << served.run.error;
    EXPECT_EQ(served.delta_requests, c.delta_requests);
    EXPECT_EQ(served.chunk_requests > 0, c.chunks);
    expect_release_2();
  }
}

// Every way a delta can fail leaves its file to its chunks; the update ends with release 2 in
// place as it would have without deltas.
TEST_F(DeltaUpdate, EveryFailureOfADeltaFallsBackToChunks) {
  struct Case {
    const char* name;
    // Makes the pack's delta fail; may return a hook for the length of the update.
    platform::testing::IoHook (*prepare)(DeltaUpdate& test);
  };
  const Case cases[] = {
      {"the delta object is missing",
       [](DeltaUpdate& t) -> platform::testing::IoHook {
         fs::remove(t.realm().service(t.delta_of(kPack)["url"].get<std::string>()));
         return {};
       }},
      {"the delta object is damaged",
       [](DeltaUpdate& t) -> platform::testing::IoHook {
         const std::string object = t.realm().service(t.delta_of(kPack)["url"].get<std::string>());
         std::string bytes = read_file(object);
         bytes[bytes.size() / 2] ^= 0x10;
         write_file(object, bytes);
         return {};
       }},
      {"the delta decodes to other bytes of the right size",
       [](DeltaUpdate& t) -> platform::testing::IoHook {
         std::string other = t.new_pack_;
         other[1] ^= 0x01;
         offer_delta_of(t.realm(), kPack, other);
         return {};
       }},
      {"another delta object than the one listed, though it rebuilds the file",
       [](DeltaUpdate& t) -> platform::testing::IoHook {
         TempDir dir("quor-delta-other");
         write_file(dir / "old", t.old_pack_);
         write_file(dir / "new", t.new_pack_);
         const ProcessOutput made =
             run_process("/usr/bin/zstd", {"-q", "-1", "--patch-from=" + (dir / "old"),
                                           dir / "new", "-o", dir / "other.zst"});
         EXPECT_EQ(made.exit_code, 0) << made.err;
         const std::string listed =
             t.realm().service(t.delta_of(kPack)["url"].get<std::string>());
         const std::string other = read_file(dir / "other.zst");
         EXPECT_NE(other, read_file(listed));
         write_file(listed, other);
         // Listed at its own size: only its digest tells it from the object the manifest names.
         edit_served_manifest(t.realm(), [&other](Json& manifest) {
           manifest_entry(manifest, kPack)["delta"]["size"] = other.size();
         });
         return {};
       }},
      {"the delta is a frame of another size",
       [](DeltaUpdate& t) -> platform::testing::IoHook {
         offer_delta_of(t.realm(), kPack, t.new_pack_ + "x");
         return {};
       }},
      {"the old file's bytes changed after the check, its size and time kept",
       [](DeltaUpdate& t) -> platform::testing::IoHook {
         const std::string path = t.realm().client(kPack);
         auto changed = std::make_shared<bool>(false);
         const std::string other = std::string(1000, 'X') + t.old_pack_.substr(1000);
         // The check trusts the stamp and reads nothing: the first read is the delta's.
         return [path, changed, other](IoOperation operation, const std::string& at) {
           if (operation == IoOperation::open_for_read && ends_with(at, "/pack.pak") &&
               !*changed) {
             *changed = true;
             rewrite_keeping_time(path, other);
           }
           return 0;
         };
       }},
      {"the old file was written after the check",
       [](DeltaUpdate& t) -> platform::testing::IoHook {
         const std::string path = t.realm().client(kPack);
         auto changed = std::make_shared<bool>(false);
         return [path, changed](IoOperation operation, const std::string& at) {
           if (operation == IoOperation::open_for_read && ends_with(at, "/pack.pak") &&
               !*changed) {
             *changed = true;
             const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
             ::utimensat(AT_FDCWD, path.c_str(), times, 0);
           }
           return 0;
         };
       }},
      {"no room for the new file beside the staging file",
       [](DeltaUpdate&) -> platform::testing::IoHook {
         return [](IoOperation operation, const std::string& at) {
           return operation == IoOperation::open_for_write && ends_with(at, ".delta") ? ENOSPC
                                                                                      : 0;
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    platform::testing::IoHook hook = c.prepare(*this);
    Served served;
    {
      ScopedIoHook installed(hook);
      served = update();
    }
    ASSERT_TRUE(served.run.ok) << served.run.error;
    EXPECT_GE(served.delta_requests, 2) << "both deltas were tried (a missing one again)";
    EXPECT_GT(served.chunk_requests, 0) << "the pack came from its chunks";
    // What the failed delta cost is counted, but for the error pages of a missing one.
    EXPECT_NEAR(static_cast<double>(served.run.dl_bytes),
                static_cast<double>(served.delta_bytes + served.chunk_bytes), 2048.0);
    expect_release_2();
  }
}

// A staging file an interrupted run left is the file's own until the new file is whole: a delta
// that fails -- before it is applied, or in its application -- takes nothing of it, and the
// chunks it holds are not downloaded again.
TEST_F(DeltaUpdate, WhatAnInterruptedRunKeptSurvivesAFailedDelta) {
  for (const bool fails_in_application : {false, true}) {
    SCOPED_TRACE(fails_in_application ? "decodes to other bytes" : "missing");
    start();
    if (fails_in_application) {
      std::string other = new_pack_;
      other[1] ^= 0x01;
      offer_delta_of(realm(), kPack, other);
    } else {
      fs::remove(realm().service(delta_of(kPack)["url"].get<std::string>()));
    }
    // The staging file of the pack as a killed run leaves it: every 64 KiB chunk of release 2
    // but the third in place, that one still zeros.
    const fs::path staging = realm().client(patch::kStagingFolderName);
    fs::create_directory(staging);
    fs::permissions(staging, fs::perms::owner_all);
    std::string kept = new_pack_;
    std::fill(kept.begin() + 2 * 65536, kept.begin() + 3 * 65536, '\0');
    write_file((staging / patch::staging_file_name(kPack)).string(), kept);

    const Served served = update();
    ASSERT_TRUE(served.run.ok) << served.run.error;
    EXPECT_EQ(served.chunk_requests, 1) << "only the chunk the staging file lacked";
    expect_release_2();
  }
}

// A link put in the old file's place is never followed to the bytes it leads to, not even to a
// copy of the very old file: before the check it makes the file missing, and swapped in after
// the check it fails the delta, whose file then comes from its chunks; the link's target is
// left as it was.
TEST_F(DeltaUpdate, ALinkAtTheOldFilesPathIsNeverMappedThrough) {
  for (const bool after_the_check : {false, true}) {
    SCOPED_TRACE(after_the_check ? "swapped in after the check" : "there before the check");
    start();
    TempDir elsewhere("quor-delta-link");
    const std::string target = elsewhere / "pack.pak";
    write_file(target, old_pack_);
    const std::string path = realm().client(kPack);
    // The very old file, down to its time: through the link, the stamp would vouch for it.
    struct stat installed {};
    ASSERT_EQ(::stat(path.c_str(), &installed), 0);
    const struct timespec times[2] = {installed.st_atim, installed.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
    const auto plant = [path, target] {
      fs::remove(path);
      fs::create_symlink(target, path);
    };
    platform::testing::IoHook hook;
    if (after_the_check) {
      auto planted = std::make_shared<bool>(false);
      hook = [plant, planted](IoOperation operation, const std::string& at) {
        if (operation == IoOperation::open_for_read && ends_with(at, "/pack.pak") && !*planted) {
          *planted = true;
          plant();
        }
        return 0;
      };
    } else {
      plant();
    }
    Served served;
    {
      ScopedIoHook installed(hook);
      served = update();
    }
    ASSERT_TRUE(served.run.ok) << served.run.error;
    EXPECT_EQ(served.delta_requests, after_the_check ? 2 : 1);
    EXPECT_GT(served.chunk_requests, 0);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(path))) << "the link was replaced";
    EXPECT_EQ(read_file(target), old_pack_) << "the link's target is untouched";
    expect_release_2();
  }
}

// The deltas draw from the player's download limit like every other download of the run: the
// budget paid for every byte nginx sent, deltas included.
TEST_F(DeltaUpdate, DeltasDrawFromTheDownloadLimit) {
  start();
  constexpr std::uint64_t kLimitKiB = 16;
  const unsigned long long mark = realm().nginx().connection_mark();
  StillClock clock;
  patch::SyncOptions options;
  options.download_limit_kib = kLimitKiB;
  const SyncResult run = patch::sync_client(realm().client_dir(), "", realm().base_url(), false,
                                            false, {}, {}, nullptr, options);
  ASSERT_TRUE(run.ok) << run.error;
  const unsigned long long all = realm().nginx().body_bytes_sent_between("/", mark);
  const unsigned long long deltas = realm().nginx().body_bytes_sent_between("/deltas/", mark);
  EXPECT_GT(deltas, 0u);
  EXPECT_EQ(realm().nginx().body_bytes_sent_between("/chunks/", mark), 0u);
  const double paid = static_cast<double>(all) / (1024.0 * kLimitKiB) - 0.05;
  EXPECT_NEAR(clock.latest_wait_s(), paid, 0.002) << all << " bytes sent, " << deltas << " deltas";
  expect_release_2();
}

}  // namespace
}  // namespace quor::test
