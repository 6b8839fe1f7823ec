// The download and apply stage against a real nginx serving a published realm: planning, reuse of
// old content, one download per distinct chunk, the memory budget, hostile chunk objects, a mirror
// that breaks off, cancellation, a replace that fails half-way and the running-game guard. A small
// fault server stands in for nginx only where a peer must misbehave.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "patch/install_state.h"
#include "platform/platform.h"
#include "support/background_process.h"
#include "support/fault_http_server.h"
#include "support/forked_run.h"
#include "support/realm_fixture.h"
#include "support/served_release.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"
#include "support/zstd_frames.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using patch::SyncResult;
using patch::TelemetryEvent;

constexpr const char* kGameRunning =
    "Dravelin client (engine.exe) is currently running. Close it before applying updates.";

// ---- Helpers ---------------------------------------------------------------------------------

// The listed paths in the order the service lists them (the order files are repaired in).
std::vector<std::string> listed_paths(const Json& manifest) {
  std::vector<std::string> paths;
  for (const Json& file : manifest["files"]) paths.push_back(file["path"]);
  return paths;
}

struct ChunkTotals {
  std::size_t count = 0;
  std::uint64_t zst_bytes = 0;
};

// The distinct chunks of `paths`: what a repair of exactly these files downloads.
ChunkTotals distinct_chunks(const Json& manifest, const std::vector<std::string>& paths) {
  std::map<std::string, std::uint64_t> zst_by_digest;
  for (const Json& file : manifest["files"]) {
    if (std::find(paths.begin(), paths.end(), file["path"]) == paths.end()) continue;
    for (const Json& chunk : file["chunks"]) zst_by_digest[chunk["sha256"]] = chunk["zst_size"];
  }
  ChunkTotals totals;
  for (const auto& entry : zst_by_digest) {
    ++totals.count;
    totals.zst_bytes += entry.second;
  }
  return totals;
}

void append_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

void overwrite_at(const std::string& path, std::uint64_t offset, const std::string& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int chunk_requests(const Realm& realm) { return realm.nginx().request_count("/chunks/"); }

void expect_same_as_source(const Realm& realm, const std::vector<FixtureFile>& files) {
  for (const FixtureFile& file : files) {
    const bool same = read_file(realm.client(file.path)) == read_file(realm.source(file.path));
    EXPECT_TRUE(same) << file.path << " differs from the published file";
  }
}

std::vector<std::string> with_content(const std::vector<FixtureFile>& files) {
  std::vector<std::string> paths;
  for (const FixtureFile& file : files) {
    if (file.size > 0) paths.push_back(file.path);
  }
  return paths;
}

// Phases in order of emission, each run of equal phases folded into one.
std::vector<std::string> phase_sequence(const std::vector<TelemetryEvent>& events) {
  std::vector<std::string> phases;
  for (const TelemetryEvent& event : events) {
    if (phases.empty() || phases.back() != event.phase) phases.push_back(event.phase);
  }
  return phases;
}

const TelemetryEvent* first_event(const std::vector<TelemetryEvent>& events,
                                  const std::string& phase) {
  for (const TelemetryEvent& event : events) {
    if (event.phase == phase) return &event;
  }
  return nullptr;
}

// Every regular file below the staging folder, relative to it.
std::set<std::string> staged_files(const Realm& realm) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(realm.client(".quor_staging"), ec)) {
    if (entry.is_regular_file()) {
      names.insert(fs::relative(entry.path(), realm.client(".quor_staging")).generic_string());
    }
  }
  return names;
}

// Answers every file of a served tree as it is now; `answer` may turn any of them into a fault.
using Answer = std::function<FaultResponse(const std::string& rel, std::string body)>;
void serve_tree(FaultHttpServer& server, const std::string& root, const Answer& answer) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = fs::relative(entry.path(), root).generic_string();
    server.set_route("/" + rel, answer(rel, read_file(entry.path())));
  }
}

bool is_chunk(const std::string& rel) { return starts_with(rel, "chunks/"); }

patch::SyncResult sync_from(const Realm& realm, const std::string& base_url,
                            std::vector<TelemetryEvent>* events = nullptr,
                            const std::atomic<bool>* cancel = nullptr,
                            const std::function<void(const TelemetryEvent&)>& watch = {}) {
  return patch::sync_client(
      realm.client_dir(), "", base_url, false, false,
      [&](const TelemetryEvent& e) {
        if (events != nullptr) events->push_back(e);
        if (watch) watch(e);
      },
      {}, cancel);
}

// ---- Successful repairs ----------------------------------------------------------------------

TEST(RepairStage, FreshInstallFillsTheFolderAndTheNextRunIsUpToDate) {
  const std::vector<FixtureFile> files = small_client();
  Realm realm(files);
  const ChunkTotals chunks = distinct_chunks(served_manifest(realm), with_content(files));

  const SyncResult first = realm.sync();
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_FALSE(first.up_to_date);
  EXPECT_FALSE(first.self_update_started);
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(first.files_updated, files.size()) << "the missing empty file is made too";
  EXPECT_EQ(first.dl_bytes, chunks.zst_bytes) << "every distinct chunk once, nothing else";
  EXPECT_EQ(chunk_requests(realm), static_cast<int>(chunks.count));
  EXPECT_GT(first.elapsed_ms, 0.0);
  expect_same_as_source(realm, files);
  EXPECT_EQ(read_file(realm.client(".quor_version")), "1.0.0\n");

  const SyncResult second = realm.sync();
  EXPECT_TRUE(second.ok) << second.error;
  EXPECT_TRUE(second.up_to_date);
  EXPECT_EQ(second.dl_bytes, 0u);
  EXPECT_EQ(second.files_updated, 0u);
  EXPECT_EQ(second.files_verified, files.size());
  EXPECT_EQ(chunk_requests(realm), static_cast<int>(chunks.count));
}

std::vector<FixtureFile> three_hundred_files() {
  std::vector<FixtureFile> files;
  for (std::uint32_t i = 0; i < 299; ++i) {
    files.push_back({"pack" + std::to_string(i / 50) + "/file" + std::to_string(i) + ".dat",
                     1000 + (i * 7919) % 30000, 100 + i});
  }
  files.push_back({"solo/only.dat", 4000, 999});
  return files;
}

TEST(RepairStage, RepairsOnlyTheDamagedFilesOfALargeClient) {
  const std::vector<FixtureFile> files = three_hundred_files();
  Realm realm(files);
  ASSERT_TRUE(realm.sync().ok);

  fs::remove(realm.client("pack0/file0.dat"));
  fs::resize_file(realm.client("pack0/file37.dat"), 10);
  append_bytes(realm.client("pack3/file150.dat"), "trailing");
  fs::resize_file(realm.client("pack4/file201.dat"), 0);
  fs::remove_all(realm.client("solo"));
  const std::vector<std::string> damaged = {"pack0/file0.dat", "pack0/file37.dat",
                                            "pack3/file150.dat", "pack4/file201.dat",
                                            "solo/only.dat"};
  const ChunkTotals needed = distinct_chunks(served_manifest(realm), damaged);
  const int requests_before = chunk_requests(realm);

  const SyncResult run = realm.sync();
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_FALSE(run.up_to_date);
  EXPECT_EQ(run.files_updated, damaged.size());
  EXPECT_EQ(run.files_verified, files.size() - damaged.size());
  EXPECT_EQ(run.dl_bytes, needed.zst_bytes);
  EXPECT_EQ(chunk_requests(realm) - requests_before, static_cast<int>(needed.count));
  expect_same_as_source(realm, files);

  const SyncResult again = realm.sync();
  EXPECT_TRUE(again.up_to_date) << again.error;
  EXPECT_EQ(again.dl_bytes, 0u);
}

TEST(RepairStage, ChunkSharedByTwoFilesIsDownloadedOnce) {
  // Same seed and size: every chunk of one file is also a chunk of the other.
  const std::vector<FixtureFile> files = {
      {"left/copy.bin", 150000, 9}, {"right/copy.bin", 150000, 9}, {"note.txt", 100, 1}};
  Realm realm(files);
  ASSERT_TRUE(realm.sync().ok);
  fs::remove(realm.client("left/copy.bin"));
  fs::remove(realm.client("right/copy.bin"));
  const ChunkTotals one_file = distinct_chunks(served_manifest(realm), {"left/copy.bin"});
  ASSERT_EQ(one_file.count, 3u);
  const int requests_before = chunk_requests(realm);

  const SyncResult run = realm.sync();
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.files_updated, 2u);
  EXPECT_EQ(chunk_requests(realm) - requests_before, 3);
  EXPECT_EQ(run.dl_bytes, one_file.zst_bytes);
  expect_same_as_source(realm, files);
}

// Old content is reused where a chunk sits at the same offset of the old file as in the new one,
// and only for files of two or more chunks.
TEST(RepairStage, ReusesUnchangedChunksAtTheirOldOffsets) {
  constexpr std::uint64_t kChunk = 65536;
  const std::vector<FixtureFile> files = {{"multi.bin", 200000, 21},
                                          {"single.bin", 50000, 22},
                                          {"patched.bin", 200000, 23},
                                          {"shifted.bin", 200000, 24}};
  Realm realm(files);
  std::uint64_t all_sizes = 0;
  for (const FixtureFile& file : files) all_sizes += file.size;

  struct Case {
    const char* name;
    std::string path;
    std::function<void(const std::string& full_path)> damage;
    int downloads;          // chunks fetched from the service
    std::uint64_t reused;   // raw bytes taken from the old file
  };
  const Case cases[] = {
      {"every chunk in place, trailing bytes", "multi.bin",
       [](const std::string& p) { append_bytes(p, "tail"); }, 0, 200000},
      {"a single-chunk file is never scanned", "single.bin",
       [](const std::string& p) { append_bytes(p, "tail"); }, 1, 0},
      {"one chunk changed in place", "patched.bin",
       [](const std::string& p) {
         overwrite_at(p, kChunk + 100, "CHANGED");
         append_bytes(p, "tail");
       },
       1, 200000 - kChunk},
      {"content shifted by one byte", "shifted.bin",
       [](const std::string& p) {
         const std::string old = read_file(p);
         write_file(p, "x" + old);
       },
       4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(realm.sync().ok);  // whole again before each case
    c.damage(realm.client(c.path));
    const int requests_before = chunk_requests(realm);
    std::vector<TelemetryEvent> events;

    const SyncResult run = realm.sync(false, &events);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.files_updated, 1u);
    EXPECT_EQ(chunk_requests(realm) - requests_before, c.downloads);
    EXPECT_EQ(run.dl_bytes == 0, c.downloads == 0);
    const std::uint64_t intact = all_sizes - fs::file_size(realm.source(c.path));
    EXPECT_EQ(run.bytes_saved, intact + c.reused);
    const TelemetryEvent* downloading = first_event(events, "downloading");
    ASSERT_NE(downloading, nullptr);
    EXPECT_EQ(downloading->chunks_total, static_cast<std::uint64_t>(c.downloads));
    EXPECT_EQ(downloading->bytes_saved_delta, intact + c.reused);
    EXPECT_NE(first_event(events, "applying"), nullptr);
    EXPECT_EQ(read_file(realm.client(c.path)), read_file(realm.source(c.path)));
  }
}

// A release cut where the content says: the bytes already here are cut the same way and every
// piece the new release lists is taken wherever it lies, in the file itself or in another file
// being rebuilt; only the chunks around each change are downloaded.
TEST(RepairStage, ContentDefinedChunksAreTakenWhereverTheOldBytesHoldThem) {
  const std::vector<std::string> cdc = {"--chunking", "cdc", "--chunk-min", "2048",
                                        "--chunk-avg", "8192", "--chunk-max", "32768"};
  const std::vector<FixtureFile> files = {{"front.pak", 300000, 31},
                                          {"middle.pak", 300000, 32},
                                          {"grown.pak", 300000, 33},
                                          {"quiet.pak", 100000, 34}};
  Realm realm(files, "1.0.0", cdc);
  ASSERT_TRUE(realm.sync().ok);
  const std::string front = read_file(realm.source("front.pak"));
  const std::string middle = read_file(realm.source("middle.pak"));
  const std::string inserted(1024, 'I');
  write_file(realm.source("front.pak"), inserted + front);
  write_file(realm.source("middle.pak"),
             middle.substr(0, 150000) + inserted + middle.substr(150000));
  // grown.pak becomes middle.pak's old bytes behind a header: found in another file's old bytes.
  write_file(realm.source("grown.pak"), "HEADER" + middle);
  // Without deltas from the previous release, which would rebuild front.pak and middle.pak first.
  std::vector<std::string> without_deltas = cdc;
  without_deltas.push_back("--no-deltas");
  realm.republish_source("1.0.1", without_deltas);
  const int requests_before = chunk_requests(realm);

  std::vector<TelemetryEvent> events;
  const SyncResult run = realm.sync(false, &events);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.files_updated, 3u);
  const int downloads = chunk_requests(realm) - requests_before;
  EXPECT_LE(downloads, 6) << "at most two chunks for each changed file";
  const TelemetryEvent* downloading = first_event(events, "downloading");
  ASSERT_NE(downloading, nullptr);
  EXPECT_EQ(downloading->chunks_total, static_cast<std::uint64_t>(downloads))
      << "the download shown is what is left";
  // Everything but what was downloaded (at most 32 KiB a chunk) came from the old bytes.
  std::uint64_t new_sizes = 0;
  for (const char* path : {"front.pak", "middle.pak", "grown.pak"}) {
    new_sizes += fs::file_size(realm.source(path));
  }
  EXPECT_GE(run.bytes_saved + static_cast<std::uint64_t>(downloads) * 32768, 100000 + new_sizes);
  for (const char* path : {"front.pak", "middle.pak", "grown.pak", "quiet.pak"}) {
    EXPECT_EQ(read_file(realm.client(path)), read_file(realm.source(path))) << path;
  }
}

TEST(RepairStage, EventsOfARepairFollowTheDocumentedOrder) {
  const std::vector<FixtureFile> files = small_client();
  Realm realm(files);
  ASSERT_TRUE(realm.sync().ok);
  fs::remove(realm.client("maps/field.map"));
  fs::resize_file(realm.client("sound/b.ogg"), 1000);
  const Json manifest = served_manifest(realm);
  std::vector<std::string> dirty_in_list_order;
  for (const std::string& path : listed_paths(manifest)) {
    if (path == "maps/field.map" || path == "sound/b.ogg") dirty_in_list_order.push_back(path);
  }
  const ChunkTotals needed = distinct_chunks(manifest, dirty_in_list_order);
  std::uint64_t raw_total = 0;
  for (const FixtureFile& file : files) raw_total += file.size;

  std::vector<TelemetryEvent> events;
  const SyncResult run = realm.sync(false, &events);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(phase_sequence(events),
            (std::vector<std::string>{"checking", "verifying", "checking", "downloading",
                                      "applying", "ready"}));

  // The manifest is fetched by the repair itself (the list came from the verification index).
  const auto manifest_event = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.current_file == "Fetching delta chunk manifest...";
  });
  ASSERT_NE(manifest_event, events.end());
  EXPECT_EQ(manifest_event->phase, "checking");

  const TelemetryEvent* downloading = first_event(events, "downloading");
  ASSERT_NE(downloading, nullptr);
  EXPECT_EQ(downloading->chunks_total, needed.count);
  EXPECT_EQ(downloading->chunks_done, 0u);
  EXPECT_EQ(downloading->bytes_download_total, needed.zst_bytes);
  EXPECT_EQ(downloading->bytes_raw_total, raw_total);
  EXPECT_EQ(downloading->bytes_saved_delta, raw_total - 5000 - 131072);
  EXPECT_EQ(downloading->game_version, "1.0.0");

  std::vector<const TelemetryEvent*> applying;
  for (const TelemetryEvent& event : events) {
    if (event.phase == "applying") applying.push_back(&event);
  }
  ASSERT_EQ(applying.size(), 1 + dirty_in_list_order.size()) << "once, then once per file";
  EXPECT_EQ(applying[0]->chunks_done, needed.count);
  EXPECT_EQ(applying[0]->active_streams, 0);
  EXPECT_EQ(applying[0]->bytes_downloaded, run.dl_bytes);
  for (std::size_t i = 0; i < dirty_in_list_order.size(); ++i) {
    EXPECT_EQ(applying[i + 1]->current_file, dirty_in_list_order[i]);
  }
  EXPECT_EQ(events.back().phase, "ready");
  EXPECT_EQ(events.back().current_file, "");
  EXPECT_EQ(events.back().error, "");
}

// ---- Chunks go straight into the staging files, and the size cap ----------------------------

// Each chunk is fetched once and written into every place that uses it -- in several files and
// twice in one file -- while the download runs: when the apply begins, the staging files are
// complete and nothing else was written beside them (no chunk kept aside on disk). The staging
// folder is gone after the run.
TEST(RepairStage, ChunksAreWrittenStraightIntoEveryPlaceThatUsesThem) {
  constexpr std::uint64_t kChunk = 65536;
  const std::vector<FixtureFile> files = {{"a.pak", 5 * kChunk + 100, 61}, {"b.pak", 3 * kChunk, 62}};
  Realm realm(files);
  const std::string half = fixture_content(2 * kChunk, 63);
  write_file(realm.source("twice.pak"), half + half);
  write_file(realm.source("more/copy.pak"), half + half + "end");
  realm.republish_source("1.0.1");
  const std::vector<std::string> paths = {"a.pak", "b.pak", "twice.pak", "more/copy.pak"};
  const ChunkTotals distinct = distinct_chunks(served_manifest(realm), paths);
  ASSERT_EQ(distinct.count, 6u + 3u + 2u + 1u) << "the halves share their two chunks";

  std::set<std::string> staged_at_apply;
  std::map<std::string, std::string> content_at_apply;
  bool seen_applying = false;
  const SyncResult run =
      sync_from(realm, realm.base_url(), nullptr, nullptr, [&](const TelemetryEvent& e) {
        if (e.phase != "applying" || seen_applying) return;
        seen_applying = true;
        staged_at_apply = staged_files(realm);
        for (const std::string& path : paths) {
          content_at_apply[path] =
              read_file(realm.client(".quor_staging/" + patch::staging_file_name(path)));
        }
      });
  ASSERT_TRUE(run.ok) << run.error;
  std::set<std::string> staging_names;
  for (const std::string& path : paths) staging_names.insert(patch::staging_file_name(path));
  EXPECT_EQ(staged_at_apply, staging_names) << "one flat folder, a file per planned file";
  for (const std::string& path : paths) {
    EXPECT_EQ(content_at_apply[path], read_file(realm.source(path))) << path;
  }
  EXPECT_EQ(chunk_requests(realm), static_cast<int>(distinct.count));
  EXPECT_EQ(run.dl_bytes, distinct.zst_bytes);
  for (const std::string& path : paths) {
    EXPECT_EQ(read_file(realm.client(path)), read_file(realm.source(path))) << path;
  }
  EXPECT_FALSE(fs::exists(realm.client(".quor_staging")));
}

TEST(RepairStage, ChunkOfExactlySixtyFourMebibytesIsAcceptedOneByteMoreIsNot) {
  constexpr std::uint64_t kCap = 67108864;
  const std::vector<FixtureFile> files = {{"big.bin", kCap, 71}, {"small.txt", 100, 72}};
  Realm realm(files, "1.0.0", {"--chunk-size", std::to_string(kCap), "--level", "1"});
  ASSERT_EQ(served_manifest(realm)["files"][0]["chunks"][0]["raw_size"], kCap);

  const SyncResult accepted = realm.sync();
  ASSERT_TRUE(accepted.ok) << accepted.error;
  expect_same_as_source(realm, files);

  fs::remove(realm.client("big.bin"));
  edit_served_manifest(realm, [](Json& manifest) {
    manifest_entry(manifest, "big.bin")["chunks"][0]["raw_size"] = kCap + 1;
  });
  const int requests_before = chunk_requests(realm);
  std::vector<TelemetryEvent> events;
  const SyncResult refused = realm.sync(false, &events);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "Chunk exceeds 64MB safety cap: big.bin");
  EXPECT_EQ(chunk_requests(realm), requests_before) << "refused before any download";
  EXPECT_EQ(first_event(events, "downloading"), nullptr);
  EXPECT_EQ(events.back().phase, "error");
  EXPECT_EQ(events.back().error, refused.error);
  EXPECT_FALSE(file_exists(realm.client("big.bin")));
}

// The chunks of a dirty file must add up to the size both the verification list and the manifest
// give it, or nothing is written: a few small chunk objects listed again and again would fill the
// disk before the final digest check, and a file rebuilt at another size than the list's would be
// found damaged, and "repaired", on every run.
TEST(RepairStage, ChunksThatDoNotAddUpToTheListedSizeAreRefusedBeforeAnythingIsWritten) {
  static constexpr std::uint64_t k64MiB = 64ull << 20;
  const struct {
    const char* name;
    std::function<void(const Realm&)> publish;
  } cases[] = {
      {"one 64 MiB chunk listed sixteen times for a 12-byte file",
       [](const Realm& realm) {
         edit_served_manifest(realm, [](Json& manifest) {
           Json& file = manifest_entry(manifest, "note.txt");
           Json chunk = file["chunks"][0];
           chunk["raw_size"] = k64MiB;
           file["chunks"] = Json::array();
           for (int i = 0; i < 16; ++i) file["chunks"].push_back(chunk);
         });
       }},
      {"the verification index lists another size than the manifest and its chunks",
       [](const Realm& realm) {
         edit_served_index(realm, [](std::string& text) {
           const std::size_t line = text.find("note.txt\t12\t");
           ASSERT_NE(line, std::string::npos) << text;
           text.replace(line, 12, "note.txt\t100\t");
         });
       }},
      {"the manifest lists another size than its chunks and the verification index",
       [](const Realm& realm) {
         edit_served_manifest(
             realm, [](Json& manifest) { manifest_entry(manifest, "note.txt")["size"] = 100; });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<FixtureFile> files = {{"data/x.bin", 50000, 1}, {"note.txt", 12, 2}};
    Realm realm(files);
    ASSERT_TRUE(realm.sync().ok);
    c.publish(realm);
    fs::resize_file(realm.client("note.txt"), 5);
    const std::string old_content = read_file(realm.client("note.txt"));
    const std::string index_before = read_file(realm.data_dir() + "/Quor/file_index.json");
    const int requests_before = chunk_requests(realm);

    std::vector<TelemetryEvent> events;
    const SyncResult refused = realm.sync(false, &events);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "Chunk sizes do not add up to the listed size: note.txt");
    EXPECT_EQ(events.back().phase, "error");
    EXPECT_EQ(events.back().error, refused.error);
    EXPECT_EQ(first_event(events, "downloading"), nullptr);
    EXPECT_EQ(chunk_requests(realm), requests_before) << "refused before any download";
    EXPECT_TRUE(staged_files(realm).empty()) << "nothing was staged";
    EXPECT_EQ(read_file(realm.client("note.txt")), old_content);
    EXPECT_EQ(read_file(realm.data_dir() + "/Quor/file_index.json"), index_before);
    EXPECT_EQ(read_file(realm.client(".quor_version")), "1.0.0\n");
  }
}

// A repair's renames are on disk before the stamp cache and the version marker say the files are
// there: after a power cut the marker would otherwise name a release whose files never arrived,
// and the stamps vouch for old bytes. The file in a folder of its own and the one at the top both
// have their folder synced between their rename and those two writes.
TEST(RepairStage, RenamedFilesReachTheDiskBeforeTheStampsAndTheMarkerNameThem) {
  using platform::testing::IoOperation;
  const std::vector<FixtureFile> files = {{"data/a.dat", 200000, 91}, {"b.txt", 300, 92}};
  Realm realm(files);
  std::mutex lock;
  std::vector<std::pair<IoOperation, std::string>> calls;
  platform::testing::set_io_hook([&](IoOperation operation, const std::string& path) {
    const std::lock_guard<std::mutex> guard(lock);
    calls.emplace_back(operation, path);
    return 0;
  });
  const SyncResult run = realm.sync();
  platform::testing::set_io_hook({});
  ASSERT_TRUE(run.ok) << run.error;

  // Where the call comes first at or after `from`; calls.size() when it never does.
  const auto position = [&](IoOperation operation, const std::string& path, std::size_t from) {
    const auto found =
        std::find(calls.begin() + from, calls.end(), std::make_pair(operation, path));
    return static_cast<std::size_t>(found - calls.begin());
  };
  const std::size_t marker = position(IoOperation::rename, realm.client(".quor_version"), 0);
  const std::size_t stamps =
      position(IoOperation::rename, realm.data_dir() + "/Quor/file_index.json", 0);
  ASSERT_LT(marker, calls.size());
  ASSERT_LT(stamps, calls.size());
  for (const FixtureFile& file : files) {
    SCOPED_TRACE(file.path);
    const std::size_t renamed = position(IoOperation::rename, realm.client(file.path), 0);
    ASSERT_LT(renamed, calls.size());
    const std::string folder = parent_folder(realm.client(file.path));
    const std::size_t synced = position(IoOperation::sync_folder, folder, renamed);
    EXPECT_LT(synced, stamps) << "the stamps were saved before " << folder << " was synced";
    EXPECT_LT(synced, marker) << "the marker was written before " << folder << " was synced";
  }
}

// ---- Hostile chunk objects -------------------------------------------------------------------

// A chunk object or its manifest record is wrong; the damaged file must stay as it was.
TEST(RepairStage, HostileChunkObjectsEndTheRunWithoutTouchingTheFile) {
  struct Case {
    const char* name;
    // Damages the served tree; gets the file's (single) chunk record. Returns the expected
    // message, or a prefix of it when `prefix_only`; empty: the run must succeed.
    std::function<std::string(const Realm&, const Json& chunk)> damage;
    bool prefix_only = false;
  };
  const auto edit_chunk = [](const Realm& realm, const std::function<void(Json&)>& edit) {
    edit_served_manifest(realm, [&](Json& manifest) {
      edit(manifest_entry(manifest, "data/x.bin")["chunks"][0]);
    });
  };
  // The chunk's size and the file's size both stated `delta` bytes off, in the manifest that is
  // then the only file list: only the decompression finds the chunk's bytes disagree.
  const auto misstate_size = [](const Realm& realm, std::int64_t delta) {
    edit_served_manifest(realm, [&](Json& manifest) {
      Json& file = manifest_entry(manifest, "data/x.bin");
      for (Json* size : {&file["size"], &file["chunks"][0]["raw_size"]}) {
        *size = static_cast<std::uint64_t>(size->get<std::int64_t>() + delta);
      }
    });
    realm.edit_release([](Json& release) { release.erase("verify_zst_url"); });
  };
  const Case cases[] = {
      {"compressed object corrupted",
       [](const Realm& realm, const Json& chunk) {
         overwrite_at(realm.service(chunk["url"]), 20, "\xff\xfe\xfd");
         return "Compressed chunk SHA-256 mismatch: " + chunk["sha256"].get<std::string>();
       }},
      {"decompresses to one byte more than announced",
       [&](const Realm& realm, const Json& chunk) {
         misstate_size(realm, -1);
         return "Zstd decompress failed for chunk " + chunk["sha256"].get<std::string>();
       }},
      {"decompresses to one byte less than announced",
       [&](const Realm& realm, const Json& chunk) {
         misstate_size(realm, +1);
         return "Zstd decompress failed for chunk " + chunk["sha256"].get<std::string>();
       }},
      {"body longer than its announced compressed size",
       [](const Realm& realm, const Json& chunk) {
         append_bytes(realm.service(chunk["url"]), "x");
         return "Chunk download failed (" + chunk["url"].get<std::string>() +
                "): Response too large";
       },
       true},
      {"no compressed digest: the decompressed digest decides",
       [&](const Realm& realm, const Json&) {
         edit_chunk(realm, [](Json& c) { c["zst_sha256"] = ""; });
         return std::string();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<FixtureFile> files = {{"data/x.bin", 50000, 1}, {"y.txt", 300, 2}};
    Realm realm(files);
    ASSERT_TRUE(realm.sync().ok);
    fs::resize_file(realm.client("data/x.bin"), 1000);
    const std::string old_content = read_file(realm.client("data/x.bin"));
    const std::string index_before = read_file(realm.data_dir() + "/Quor/file_index.json");
    Json manifest = served_manifest(realm);
    const Json chunk = manifest_entry(manifest, "data/x.bin")["chunks"][0];
    const std::string expected = c.damage(realm, chunk);

    std::vector<TelemetryEvent> events;
    const SyncResult run = realm.sync(false, &events);
    if (expected.empty()) {
      EXPECT_TRUE(run.ok) << run.error;
      expect_same_as_source(realm, files);
      continue;
    }
    EXPECT_FALSE(run.ok);
    if (c.prefix_only) {
      EXPECT_EQ(run.error.rfind(expected, 0), 0u) << run.error;
    } else {
      EXPECT_EQ(run.error, expected);
    }
    EXPECT_EQ(events.back().phase, "error");
    EXPECT_EQ(events.back().error, run.error);
    EXPECT_EQ(first_event(events, "applying"), nullptr);
    EXPECT_EQ(run.files_updated, 0u);
    EXPECT_EQ(read_file(realm.client("data/x.bin")), old_content);
    EXPECT_FALSE(file_exists(realm.client(".quor_staging/" + patch::staging_file_name("data/x.bin"))));
    EXPECT_EQ(read_file(realm.data_dir() + "/Quor/file_index.json"), index_before);
  }
}

// ---- Mirrors and cancellation ----------------------------------------------------------------

TEST(RepairStage, MirrorThatBreaksOffMidChunkIsFollowedByTheNext) {
  const std::vector<FixtureFile> files = {{"a.bin", 200000, 31}, {"b.bin", 90000, 32}};
  Realm realm(files);
  realm.edit_release([&](Json& release) { release["mirrors"] = {realm.base_url()}; });
  // The base address serves every document but cuts every chunk off half-way.
  FaultHttpServer broken;
  std::uint64_t cut_bytes = 0;
  serve_tree(broken, realm.service(""), [&](const std::string& rel, std::string body) {
    if (!is_chunk(rel)) return ok_body(std::move(body));
    const std::uint64_t half = body.size() / 2;
    cut_bytes += half;
    return cut_after(ok_body(std::move(body)), static_cast<std::int64_t>(half));
  });
  const ChunkTotals chunks = distinct_chunks(served_manifest(realm), with_content(files));

  const SyncResult run = sync_from(realm, broken.base_url());
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.files_updated, files.size());
  expect_same_as_source(realm, files);
  EXPECT_EQ(chunk_requests(realm), static_cast<int>(chunks.count));
  int broken_chunk_requests = 0;
  for (const RecordedRequest& request : broken.requests()) {
    if (starts_with(request.path, "/chunks/")) ++broken_chunk_requests;
  }
  EXPECT_EQ(broken_chunk_requests, static_cast<int>(chunks.count));
  EXPECT_EQ(run.dl_bytes, chunks.zst_bytes + cut_bytes)
      << "bytes of the broken attempts count too";
}

TEST(RepairStage, CancelDuringDownloadReplacesNothing) {
  const std::vector<FixtureFile> files = {{"a.bin", 200000, 41}, {"b.bin", 150000, 42}};
  Realm realm(files);
  ASSERT_TRUE(realm.sync().ok);
  fs::resize_file(realm.client("a.bin"), 5000);
  fs::remove(realm.client("b.bin"));
  const std::string a_before = read_file(realm.client("a.bin"));
  const std::string index_before = read_file(realm.data_dir() + "/Quor/file_index.json");
  write_file(realm.client(".quor_version"), "0.9\n");

  // Chunks trickle in so slowly that only the cancellation can end the download.
  FaultHttpServer slow;
  serve_tree(slow, realm.service(""), [](const std::string& rel, std::string body) {
    FaultResponse response = ok_body(std::move(body));
    if (is_chunk(rel)) response.trickle_ms = 20;
    return response;
  });
  std::atomic<bool> cancel{false};
  int downloading_events = 0;
  std::vector<TelemetryEvent> events;
  const SyncResult run = sync_from(realm, slow.base_url(), &events, &cancel,
                                   [&](const TelemetryEvent& e) {
                                     // The second one is a progress event: streams are busy.
                                     if (e.phase == "downloading" && ++downloading_events == 2) {
                                       cancel = true;
                                     }
                                   });
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.error, "");
  ASSERT_GE(downloading_events, 2);
  EXPECT_EQ(events.back().phase, "error");
  EXPECT_EQ(events.back().error, "");
  EXPECT_EQ(first_event(events, "applying"), nullptr);
  EXPECT_EQ(run.files_updated, 0u);
  EXPECT_EQ(read_file(realm.client("a.bin")), a_before);
  EXPECT_FALSE(file_exists(realm.client("b.bin")));
  EXPECT_EQ(read_file(realm.data_dir() + "/Quor/file_index.json"), index_before);
  EXPECT_EQ(read_file(realm.client(".quor_version")), "0.9\n");

  // What the cancelled run left half-written goes with the next run.
  const SyncResult next = realm.sync();
  ASSERT_TRUE(next.ok) << next.error;
  expect_same_as_source(realm, files);
  EXPECT_FALSE(fs::exists(realm.client(".quor_staging")));
}

// Staging files of a run that was killed, and spill files of older launchers, are removed by the
// next run on the folder, even one that finds nothing to repair.
TEST(RepairStage, LeftoversOfAnEarlierRunAreRemovedByTheNextRun) {
  const std::vector<FixtureFile> files = small_client();
  Realm realm(files);
  ASSERT_TRUE(realm.sync().ok);
  write_file(realm.client(".quor_staging/maps/castle.map.tmp"), "half a file");
  write_file(realm.client(".quor_staging/_chunks/0123.chk"), "a chunk");

  const SyncResult run = realm.sync();
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_TRUE(run.up_to_date);
  EXPECT_FALSE(fs::exists(realm.client(".quor_staging")));
  expect_same_as_source(realm, files);
}

// ---- What an interrupted run received ----------------------------------------------------------

// A staging file a run left behind is checked piece by piece against the chunks of the file this
// run plans at its name: what matches counts as received (and as saved), everything else is
// downloaded. Names this run does not plan go. A kept piece that the old file also holds in place
// is saved once, not once for each.
TEST(RepairStage, KeptStagingFilesCountOnlyWhereTheirPiecesMatch) {
  constexpr std::size_t kPiece = 65536;  // the realm's chunk size; castle.map has five pieces
  const auto flipped_at = [](std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
    return bytes;
  };
  const struct {
    const char* name;
    std::function<std::string(const std::string& published)> kept;
    int downloads;
    std::uint64_t kept_bytes;
    // What becomes of the old file before the run; by default it is cut to 100 bytes, so that
    // nothing can be taken from it.
    std::function<void(const std::string& path)> damage_old = [](const std::string& path) {
      fs::resize_file(path, 100);
    };
  } cases[] = {
      {"whole", [](const std::string& p) { return p; }, 0, 300000},
      {"torn in its third piece", [&](const std::string& p) { return flipped_at(p, 2 * kPiece + 10); },
       1, 300000 - kPiece},
      {"altered in its last byte", [&](const std::string& p) { return flipped_at(p, p.size() - 1); },
       1, 4 * kPiece},
      {"longer: the file of a release where it was larger",
       [](const std::string& p) { return p + fixture_content(70000, 9); }, 0, 300000},
      {"shorter: the file of a release where it was smaller",
       [](const std::string& p) { return p.substr(0, 2 * kPiece + 1000); }, 3, 2 * kPiece},
      {"empty", [](const std::string&) { return std::string(); }, 5, 0},
      {"space taken, nothing written", [](const std::string& p) { return std::string(p.size(), '\0'); },
       5, 0},
      // An interrupted repair of a file cut short in its last piece: the first four pieces, taken
      // from the old file then, are in place in both.
      {"the pieces the old file also holds in place",
       [](const std::string& p) {
         return p.substr(0, 4 * kPiece) + std::string(p.size() - 4 * kPiece, '\0');
       },
       1, 4 * kPiece, [](const std::string& path) { fs::resize_file(path, 4 * kPiece + 1000); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<FixtureFile> files = small_client();
    Realm realm(files);
    ASSERT_TRUE(realm.sync().ok);
    c.damage_old(realm.client("maps/castle.map"));
    const std::string staged = ".quor_staging/" + patch::staging_file_name("maps/castle.map");
    write_file(realm.client(staged), c.kept(read_file(realm.source("maps/castle.map"))));
    write_file(realm.client(".quor_staging/_chunks/0123.chk"), "a chunk of an older launcher");
    write_file(realm.client(".quor_staging/maps/castle.map.tmp"), "where older launchers staged");
    write_file(realm.client(".quor_staging/" + patch::staging_file_name("readme.txt")),
               "a file this run does not repair");
    write_file(realm.client(staged + ".part"), "a stray name");
    const int requests_before = chunk_requests(realm);

    const SyncResult run = realm.sync();

    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(chunk_requests(realm) - requests_before, c.downloads);
    expect_same_as_source(realm, files);
    std::uint64_t others = 0;
    for (const FixtureFile& file : files) others += file.path == "maps/castle.map" ? 0 : file.size;
    EXPECT_EQ(run.bytes_saved, others + c.kept_bytes) << "kept pieces count as saved";
    EXPECT_FALSE(fs::exists(realm.client(".quor_staging")));
  }
}

// Two files an interrupted run had received whole, which share a chunk: each kept file stays the
// run's own while the other one's shared piece fills its place, and nothing is downloaded.
TEST(RepairStage, KeptStagingFilesThatShareAChunkAreBothKept) {
  constexpr std::size_t kPiece = 65536;
  Realm realm({{"x.pak", 3 * kPiece, 71}});
  const std::string x = read_file(realm.source("x.pak"));
  write_file(realm.source("y.pak"), x.substr(0, kPiece) + fixture_content(2 * kPiece, 72));
  realm.republish_source("1.0.1");
  ASSERT_TRUE(realm.sync().ok);
  for (const char* path : {"x.pak", "y.pak"}) {
    fs::resize_file(realm.client(path), 100);
    write_file(realm.client(".quor_staging/" + patch::staging_file_name(path)),
               read_file(realm.source(path)));
  }
  const int requests_before = chunk_requests(realm);

  const SyncResult run = realm.sync();

  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(chunk_requests(realm) - requests_before, 0) << "both files were kept whole";
  EXPECT_EQ(run.bytes_saved, 5 * kPiece) << "the five distinct pieces the two files kept";
  for (const char* path : {"x.pak", "y.pak"}) {
    EXPECT_EQ(read_file(realm.client(path)), read_file(realm.source(path))) << path;
  }
}

// A chunk the service cannot deliver ends the run once the retries are spent; every chunk that
// came before it stays received, and the next run fetches only that one and those still in
// flight on the other streams when the run ended.
TEST(RepairStage, NetworkFailurePastTheRetriesKeepsWhatWasReceived) {
  constexpr std::uint64_t kPiece = 65536;
  const std::vector<FixtureFile> files = {{"a.bin", 20 * kPiece, 81}, {"b.bin", 20 * kPiece, 82}};
  Realm realm(files);
  const Json manifest = served_manifest(realm);
  const std::string last_file = listed_paths(manifest).back();
  std::string lost;
  for (const Json& file : manifest["files"]) {
    if (file["path"] == last_file) lost = file["chunks"].back()["url"];
  }
  FaultHttpServer failing;
  serve_tree(failing, realm.service(""), [&](const std::string& rel, std::string body) {
    return "/" + rel == lost || rel == lost ? status_only(404) : ok_body(std::move(body));
  });

  const SyncResult failed = sync_from(realm, failing.base_url());
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.error.rfind("Chunk download failed (", 0), 0u) << failed.error;

  const SyncResult next = realm.sync();
  ASSERT_TRUE(next.ok) << next.error;
  expect_same_as_source(realm, files);
  EXPECT_GE(chunk_requests(realm), 1);
  EXPECT_LE(chunk_requests(realm), 8) << "of " << distinct_chunks(manifest, listed_paths(manifest)).count;
}

// ---- A run that fails half-way through the apply ---------------------------------------------

// Five listed files, every one damaged. A run that fails at the third must leave the first two
// replaced, the other three as they were and the stamps and the marker untouched; the next run
// finds the two replaced files intact and repairs the rest.
struct FailureAtTheThirdFile {
  FailureAtTheThirdFile() {
    EXPECT_TRUE(realm.sync().ok);
    for (const std::string& path : order) fs::resize_file(realm.client(path), 100);
    index_before = read_file(index_path);
    marker_before = read_file(realm.client(".quor_version"));
  }

  void expect_stopped_at_third(const SyncResult& run, const std::string& error) const {
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.error.rfind(error, 0), 0u) << run.error;
    EXPECT_EQ(run.files_updated, 2u);
    for (std::size_t i : {0, 1}) {
      EXPECT_EQ(read_file(realm.client(order[i])), read_file(realm.source(order[i]))) << order[i];
    }
    for (std::size_t i : {3, 4}) EXPECT_EQ(fs::file_size(realm.client(order[i])), 100u) << order[i];
    EXPECT_EQ(read_file(index_path), index_before);
    EXPECT_EQ(read_file(realm.client(".quor_version")), marker_before);
  }

  void expect_next_run_finishes() const {
    const SyncResult next = realm.sync();
    ASSERT_TRUE(next.ok) << next.error;
    EXPECT_EQ(next.files_verified, 2u) << "the two replaced files are found intact";
    EXPECT_EQ(next.files_updated, 3u);
    expect_same_as_source(realm, files);
  }

  const std::vector<FixtureFile> files = {{"a.dat", 200000, 51}, {"b.dat", 20000, 52},
                                          {"c.dat", 200000, 53}, {"d.dat", 20000, 54},
                                          {"e.dat", 20000, 55}};
  const Realm realm{files};
  const std::vector<std::string> order = listed_paths(served_manifest(realm));
  const std::string third = order.at(2);
  const std::string index_path = realm.data_dir() + "/Quor/file_index.json";
  std::string index_before, marker_before;
};

TEST(RepairStage, FailedReplaceKeepsEarlierFilesAndLeavesStateForTheNextRun) {
  FailureAtTheThirdFile half_way;
  const Realm& realm = half_way.realm;
  const std::string& third = half_way.third;
  // The third file's place is taken by a folder with something in it: no rename can replace it.
  fs::remove(realm.client(third));
  write_file(realm.client(third + "/keep.txt"), "keep");

  std::vector<TelemetryEvent> events;
  const SyncResult run = realm.sync(false, &events);
  half_way.expect_stopped_at_third(run, "Atomic replace failed (" + third + ", winerr=");
  EXPECT_TRUE(ends_with(run.error, ")")) << run.error;
  EXPECT_EQ(events.back().error, run.error);
  EXPECT_EQ(read_file(realm.client(third + "/keep.txt")), "keep");
  EXPECT_EQ(read_file(realm.client(".quor_staging/" + patch::staging_file_name(third))),
            read_file(realm.source(third)))
      << "the complete staging file stays";

  fs::remove_all(realm.client(third));
  half_way.expect_next_run_finishes();
}

// A staging file that cannot be created, written or synced ends the run when the apply reaches
// its file, in list order, like a replace that fails; so does a sync that ends by an exception
// (out of memory, say), which leaves no failure message with the file.
TEST(RepairStage, StagingFileThatCannotBeWrittenEndsTheRunAtItsTurn) {
  using platform::testing::IoOperation;
  const struct {
    IoOperation operation;
    const char* message;
    bool throws = false;  // the operation throws instead of failing with EIO
  } cases[] = {{IoOperation::open_for_write, "Cannot write staging file: "},
               {IoOperation::write, "Disk write failed for staging file: "},
               {IoOperation::sync, "Disk write failed for staging file: "},
               {IoOperation::sync, "Disk write failed for staging file: ", true}};
  for (const auto& c : cases) {
    FailureAtTheThirdFile half_way;
    const std::string staged_third =
        half_way.realm.client(".quor_staging/" + patch::staging_file_name(half_way.third));
    SCOPED_TRACE(c.message + half_way.third + (c.throws ? " (thrown)" : ""));
    platform::testing::set_io_hook([&](IoOperation operation, const std::string& path) {
      if (operation != c.operation || path != staged_third) return 0;
      // Thrown with the file open for its sync: the descriptor stays open for the test's life.
      if (c.throws) throw std::bad_alloc();
      return EIO;
    });
    const SyncResult run = half_way.realm.sync();
    platform::testing::set_io_hook({});

    half_way.expect_stopped_at_third(run, c.message + half_way.third);
    EXPECT_EQ(run.error, c.message + half_way.third);
    half_way.expect_next_run_finishes();
  }
}

// ---- One run at a time per client folder -----------------------------------------------------

// Two launchers on one folder (two windows, or the window and the console mode): the second run
// waits a few seconds for the first. When the first ends within that time the second goes on and
// finds the folder up to date; when it does not, the second ends with a clear message before it
// has fetched or touched anything. The first run is never disturbed.
//
// Where one of the two locks cannot be had at all (the folder on NFS without a lock service, say),
// the other one still makes the runs meet.
TEST(RepairStage, ASecondRunOnTheSameFolderWaitsThenGivesWay) {
  using platform::testing::IoOperation;
  enum class NoLock { none, on_the_folder, in_the_data_folder };
  const struct {
    const char* name;
    std::chrono::milliseconds hold;  // how long the first run is held in its download
    bool second_ok;
    NoLock no_lock = NoLock::none;
  } cases[] = {{"the first run ends while the second waits", std::chrono::milliseconds(1000), true},
               {"the first run outlasts the wait", std::chrono::milliseconds(0), false},
               {"the client folder's file system cannot lock", std::chrono::milliseconds(0), false,
                NoLock::on_the_folder},
               {"the data folder's file system cannot lock", std::chrono::milliseconds(0), false,
                NoLock::in_the_data_folder}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<FixtureFile> files = {{"a.bin", 200000, 81}, {"b.bin", 90000, 82}};
    Realm realm(files);
    // The second run names the folder through a link: every name of it must meet the same lock.
    const std::string other_name = realm.root() + "/client-link";
    fs::create_directory_symlink(realm.client_dir(), other_name);
    const std::string lock_files = realm.data_dir() + "/Quor/locks/";
    platform::testing::set_io_hook([&](IoOperation operation, const std::string& path) {
      if (operation != IoOperation::lock || c.no_lock == NoLock::none) return 0;
      // The record of accepted serials has a lock of its own there, which no run goes without
      // (release_freshness_test); these cases are about the client folder's locks.
      if (path == lock_files + "release_serials.lock") return 0;
      const bool on_folder = !starts_with(path, lock_files);
      return on_folder == (c.no_lock == NoLock::on_the_folder) ? ENOLCK : 0;
    });
    // The first run's chunk requests wait at the server until the test lets them go.
    std::promise<void> downloading, go_on;
    std::shared_future<void> released = go_on.get_future().share();
    std::once_flag first_chunk;
    FaultHttpServer held;
    serve_tree(held, realm.service(""), [&](const std::string& rel, std::string body) {
      FaultResponse response = ok_body(std::move(body));
      if (is_chunk(rel)) {
        response.on_request = [&downloading, &first_chunk, released] {
          std::call_once(first_chunk, [&] { downloading.set_value(); });
          released.wait();
        };
      }
      return response;
    });
    SyncResult first;
    std::thread first_run([&] {
      first = sync_from(realm, held.base_url());
      // A first run that ended before its download must not leave the test waiting for it.
      std::call_once(first_chunk, [&] { downloading.set_value(); });
    });
    downloading.get_future().wait();
    std::thread releaser;
    if (c.hold.count() > 0) {
      releaser = std::thread([&] {
        std::this_thread::sleep_for(c.hold);
        go_on.set_value();
      });
    }

    std::vector<TelemetryEvent> events;
    const SyncResult second = patch::sync_client(
        other_name, "", realm.base_url(), false, false,
        [&](const TelemetryEvent& e) { events.push_back(e); }, {}, nullptr);
    if (releaser.joinable()) {
      releaser.join();
    } else {
      go_on.set_value();
    }
    first_run.join();
    platform::testing::set_io_hook({});

    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.files_updated, files.size());
    expect_same_as_source(realm, files);
    if (c.second_ok) {
      EXPECT_TRUE(second.ok) << second.error;
      EXPECT_TRUE(second.up_to_date);
      continue;
    }
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.error, "Another launcher is updating this client folder: " + other_name);
    EXPECT_EQ(phase_sequence(events), (std::vector<std::string>{"checking", "error"}));
    EXPECT_EQ(events.back().error, second.error);
    EXPECT_EQ(realm.nginx().request_count("/"), 0) << "the second run fetched nothing";
  }
}

// No lock to be had at all: the run must not go on unguarded, and ends before it has fetched or
// touched anything.
TEST(RepairStage, ARunThatCanTakeNoLockEndsWithItsMessage) {
  using platform::testing::IoOperation;
  const std::vector<FixtureFile> files = small_client();
  Realm realm(files);
  ASSERT_TRUE(realm.sync().ok);
  fs::resize_file(realm.client("maps/castle.map"), 10);
  const int requests_before = realm.nginx().request_count("/");
  platform::testing::set_io_hook([](IoOperation operation, const std::string&) {
    return operation == IoOperation::lock ? ENOLCK : 0;
  });
  std::vector<TelemetryEvent> events;
  const SyncResult run = realm.sync(false, &events);
  platform::testing::set_io_hook({});

  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.error,
            "Cannot lock this client folder against other launchers: " + realm.client_dir());
  EXPECT_EQ(phase_sequence(events), (std::vector<std::string>{"checking", "error"}));
  EXPECT_EQ(realm.nginx().request_count("/"), requests_before) << "nothing was fetched";
  EXPECT_EQ(fs::file_size(realm.client("maps/castle.map")), 10u);
}

// A run works on its folder's path. When the folder is moved away and another made in its place
// while the run works, a second launcher's run on that path must still wait for the first: both
// would work on the same files. The second run is a process of its own, started then.
TEST(RepairStage, ASecondRunWaitsForTheFirstAfterTheFolderWasMovedAwayAndMadeAgain) {
  const std::vector<FixtureFile> files = small_client();
  Realm realm(files);
  const std::string moved = realm.client_dir() + ".old";
  const std::string refused =
      "Another launcher is updating this client folder: " + realm.client_dir();
  bool replaced = false;
  int second = -1;
  const SyncResult first =
      sync_from(realm, realm.base_url(), nullptr, nullptr, [&](const TelemetryEvent& e) {
        // The first run holds its locks and has not started its workers yet.
        if (replaced || e.current_file != "Checking file index...") return;
        replaced = true;
        fs::rename(realm.client_dir(), moved);
        fs::create_directory(realm.client_dir());
        second = run_forked(
            [&] {
              const SyncResult run = realm.sync();
              return run.ok ? 1 : run.error == refused ? 0 : 2;
            },
            std::chrono::seconds(60));
      });
  ASSERT_TRUE(replaced);
  EXPECT_EQ(second, 0) << "1: the second run went on; 2: it ended with another message";
  ASSERT_TRUE(first.ok) << first.error;
  expect_same_as_source(realm, files);
}

// ---- The running-game guard ------------------------------------------------------------------

TEST(RepairStage, RefusesWhileTheGameRunsFromTheClientFolder) {
  const std::vector<FixtureFile> files = small_client();
  Realm realm(files);
  ASSERT_TRUE(realm.sync().ok);
  // Any long-running program will do as the game; its bytes also make engine.exe dirty.
  fs::copy_file("/bin/sleep", realm.client("engine.exe"), fs::copy_options::overwrite_existing);
  fs::resize_file(realm.client("maps/castle.map"), 10);
  const std::string engine_before = read_file(realm.client("engine.exe"));
  const std::string castle_before = read_file(realm.client("maps/castle.map"));
  BackgroundProcess game({realm.client("engine.exe"), "60"});
  const int requests_before = chunk_requests(realm);

  std::vector<TelemetryEvent> events;
  const SyncResult refused = realm.sync(false, &events);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, kGameRunning);
  EXPECT_EQ(events.back().phase, "error");
  EXPECT_EQ(first_event(events, "downloading"), nullptr);
  EXPECT_EQ(chunk_requests(realm), requests_before);
  EXPECT_EQ(read_file(realm.client("engine.exe")), engine_before);
  EXPECT_EQ(read_file(realm.client("maps/castle.map")), castle_before);

  game.stop();
  const SyncResult repaired = realm.sync();
  EXPECT_TRUE(repaired.ok) << repaired.error;
  EXPECT_EQ(repaired.files_updated, 2u);
  expect_same_as_source(realm, files);
}

TEST(RepairStage, AnEngineRunningFromAnotherFolderDoesNotBlock) {
  const std::vector<FixtureFile> files = small_client();
  Realm realm(files);
  TempDir elsewhere;
  fs::copy_file("/bin/sleep", elsewhere / "engine.exe");
  BackgroundProcess other_game({elsewhere / "engine.exe", "60"});
  const SyncResult run = realm.sync();
  EXPECT_TRUE(run.ok) << run.error;
  expect_same_as_source(realm, files);
}

}  // namespace
}  // namespace quor::test
