// The space a repair needs, looked at before the first byte is downloaded, on a small tmpfs that
// holds the client folder: a repair that cannot fit ends at once with the folder and both figures
// in its message, having downloaded and staged nothing; what an interrupted run kept is space
// already taken, not space still needed.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "common/json.h"
#include "quor/patch/sync.h"
#include "support/realm_fixture.h"
#include "support/served_release.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using patch::SyncResult;
using patch::TelemetryEvent;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * kMiB;

SyncResult sync_into(const Realm& realm, const std::string& client,
                     std::vector<TelemetryEvent>* events = nullptr,
                     const std::atomic<bool>* cancel = nullptr,
                     const std::function<void(const TelemetryEvent&)>& watch = {},
                     patch::SyncOptions options = {}) {
  return patch::sync_client(
      client, "", realm.base_url(), false, false,
      [&](const TelemetryEvent& e) {
        if (events != nullptr) events->push_back(e);
        if (watch) watch(e);
      },
      {}, cancel, options);
}

// Every file below `folder` that is no folder, relative to it.
std::vector<std::string> files_below(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    if (!entry.is_directory()) names.push_back(fs::relative(entry.path(), folder).string());
  }
  return names;
}

// A figure of the message, "1.4 MiB" or "2.5 GiB", in bytes.
double figure(const std::string& number, const std::string& unit) {
  return std::stod(number) * (unit == "GiB" ? kGiB : kMiB);
}

TEST(DiskSpace, ARepairThatCannotFitEndsBeforeAnyDownload) {
  constexpr std::uint64_t kChunk = 65536;
  constexpr std::uint64_t kRepeats = 40960;  // 2.5 GiB of one 64 KiB chunk
  const struct {
    const char* name;
    std::vector<FixtureFile> installed;
    // Publishes what the repair must bring; returns the bytes it must stage.
    std::function<double(Realm&)> publish;
    const char* unit;
    bool fits_on_a_larger_disk;
  } cases[] = {
      {"an update larger than the free space",
       {{"engine.exe", 2000, 1}, {"data/a.bin", 300000, 2}},
       [](Realm& realm) {
         realm.republish({{"engine.exe", 2000, 1}, {"data/a.bin", 900000, 3},
                          {"maps/b.map", 600000, 4}},
                         "2.0.0");
         return 900000.0 + 600000.0;
       },
       "MiB", true},
      {"a file listed as gibibytes of one small chunk repeated",
       {{"engine.exe", 2000, 1}, {"big.bin", kChunk, 5}},
       [&](Realm& realm) {
         edit_served_manifest(realm, [&](Json& manifest) {
           Json& file = manifest_entry(manifest, "big.bin");
           const Json chunk = file["chunks"][0];
           file["chunks"] = Json::array();
           for (std::uint64_t i = 0; i < kRepeats; ++i) file["chunks"].push_back(chunk);
           file["size"] = kRepeats * kChunk;
         });
         edit_served_index(realm, [&](std::string& text) {
           const std::string line = "big.bin\t" + std::to_string(kChunk) + "\t";
           const std::size_t at = text.find(line);
           ASSERT_NE(at, std::string::npos) << text;
           text.replace(at, line.size(), "big.bin\t" + std::to_string(kRepeats * kChunk) + "\t");
         });
         return static_cast<double>(kRepeats * kChunk);
       },
       "GiB", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmallDisk disk("1m");
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    Realm realm(c.installed, "1.0.0");
    const std::string client = disk.path() + "/client";
    fs::create_directories(client);
    fs::copy(realm.source(""), client, fs::copy_options::recursive);
    write_file(client + "/.quor_version", "1.0.0\n");
    const double to_stage = c.publish(realm);
    const int chunk_requests = realm.nginx().request_count("/chunks/");

    std::vector<TelemetryEvent> events;
    const SyncResult refused = sync_into(realm, client, &events);

    EXPECT_FALSE(refused.ok);
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(refused.error, parts,
                                 std::regex("Not enough disk space in (.*): ([0-9]+\\.[0-9]) "
                                            "(MiB|GiB) needed, ([0-9]+\\.[0-9]) (MiB|GiB) free")))
        << refused.error;
    EXPECT_EQ(parts[1].str(), client);
    EXPECT_EQ(parts[3].str(), c.unit);
    // One decimal of the unit, and a file's last block taken whole.
    const double unit = parts[3].str() == "GiB" ? kGiB : kMiB;
    EXPECT_NEAR(figure(parts[2], parts[3]), to_stage, 0.05 * unit + 3 * 4096.0);
    EXPECT_NEAR(figure(parts[4], parts[5]), static_cast<double>(disk.available()),
                0.05 * (parts[5].str() == "GiB" ? kGiB : kMiB));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().phase, "error");
    EXPECT_EQ(events.back().error, refused.error);
    for (const TelemetryEvent& event : events) EXPECT_NE(event.phase, "downloading");
    EXPECT_EQ(realm.nginx().request_count("/chunks/"), chunk_requests) << "nothing downloaded";
    EXPECT_EQ(files_below(client + "/.quor_staging"), std::vector<std::string>{})
        << "nothing staged";
    for (const FixtureFile& file : c.installed) {
      EXPECT_TRUE(read_file(client + "/" + file.path) == fixture_content(file.size, file.seed))
          << file.path;
    }
    EXPECT_EQ(read_file(client + "/.quor_version"), "1.0.0\n");

    if (!c.fits_on_a_larger_disk) continue;
    ASSERT_TRUE(disk.resize("16m")) << disk.why();
    const SyncResult after = sync_into(realm, client);
    EXPECT_TRUE(after.ok) << after.error;
  }
}

// File systems hand out whole blocks: what a repair needs is every file it stages rounded up to
// the 4 KiB block, and a repair is refused only when that is more than the disk has free. A disk
// filled up to exactly what the repair needs takes it.
TEST(DiskSpace, WhatFitsIsCountedInWholeBlocks) {
  constexpr std::uint64_t kBlock = 4096;
  std::vector<FixtureFile> small_files;
  for (std::uint32_t i = 0; i < 400; ++i) {
    small_files.push_back({"data/small" + std::to_string(i) + ".txt", 100, 100 + i});
  }
  const std::vector<FixtureFile> installed = {{"engine.exe", 2000, 1}, {"data/a.bin", 300000, 2},
                                              {"data/b.bin", 5000, 3}};
  // The same sizes with other bytes: 300000 and 5000 bytes take 74 and 2 blocks.
  const std::vector<FixtureFile> changed = {{"engine.exe", 2000, 1}, {"data/a.bin", 300000, 4},
                                            {"data/b.bin", 5000, 5}};
  constexpr std::uint64_t kChangedBlocks = 76 * kBlock;
  const struct {
    const char* name;
    std::string disk_size;
    std::vector<FixtureFile> before;  // what the client folder holds; nothing for a first install
    std::vector<FixtureFile> release;
    std::int64_t leave;  // free bytes left on the disk before the run; -1: the disk as it is
    bool refused;
    double needed;  // what the refusal names, in bytes
  } cases[] = {
      {"400 files of 100 bytes on a 1 MiB disk: 400 blocks, 1.6 MiB", "1m", {}, small_files, -1,
       true, 400.0 * kBlock},
      {"a repair that fits to the block", "2m", installed, changed,
       static_cast<std::int64_t>(kChangedBlocks), false, 0},
      {"a block short of it", "2m", installed, changed,
       static_cast<std::int64_t>(kChangedBlocks - kBlock), true, kChangedBlocks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmallDisk disk(c.disk_size);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    Realm realm(c.before.empty() ? c.release : c.before, "1.0.0");
    const std::string client = disk.path() + "/client";
    fs::create_directories(client);
    if (!c.before.empty()) {
      fs::copy(realm.source(""), client, fs::copy_options::recursive);
      write_file(client + "/.quor_version", "1.0.0\n");
      realm.republish(c.release, "2.0.0");
    }
    if (c.leave >= 0) {
      disk.fill_leaving(static_cast<std::uint64_t>(c.leave));
      ASSERT_EQ(disk.available(), static_cast<std::uint64_t>(c.leave));
    }

    const SyncResult run = sync_into(realm, client);
    if (!c.refused) {
      EXPECT_TRUE(run.ok) << run.error;
      for (const FixtureFile& file : c.release) {
        EXPECT_TRUE(read_file(client + "/" + file.path) == fixture_content(file.size, file.seed))
            << file.path;
      }
      continue;
    }
    std::smatch parts;
    if (!std::regex_match(run.error, parts,
                          std::regex("Not enough disk space in .*: ([0-9.]+) "
                                     "(MiB|GiB) needed, ([0-9.]+) (MiB|GiB) free"))) {
      ADD_FAILURE() << "not refused: " << (run.ok ? "installed" : run.error);
      continue;
    }
    EXPECT_NEAR(figure(parts[1], parts[2]), c.needed, 0.05 * kMiB);  // as rounded for the player
    EXPECT_EQ(realm.nginx().request_count("/chunks/"), 0) << "nothing downloaded";
  }
}

// A first install cancelled half-way keeps what it received: that part of the install is on the
// disk already, so the next run needs only the rest. The disk holds the install once, not once
// and a half: counting the kept half as still needed would refuse the run.
TEST(DiskSpace, WhatAnInterruptedRunKeptIsSpaceTakenNotSpaceNeeded) {
  SmallDisk disk("2560k");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const std::vector<FixtureFile> files = {{"a.pak", 512 * 1024, 11}, {"b.pak", 512 * 1024, 12},
                                          {"c.pak", 512 * 1024, 13}, {"d.pak", 512 * 1024, 14}};
  Realm realm(files);
  const std::string client = disk.path() + "/client";
  fs::create_directories(client);

  // A limit lets the download be cancelled half-way; progress events come every 80 ms.
  std::atomic<bool> cancel{false};
  patch::SyncOptions slow;
  slow.download_limit_kib = 512;
  std::uint64_t download_total = 0;
  const SyncResult cancelled = sync_into(
      realm, client, nullptr, &cancel,
      [&](const TelemetryEvent& e) {
        if (e.phase != "downloading") return;
        download_total = e.bytes_download_total;
        if (e.bytes_downloaded * 2 >= e.bytes_download_total) cancel = true;
      },
      slow);
  ASSERT_FALSE(cancelled.ok);
  ASSERT_EQ(cancelled.error, "") << "cancelled, not failed";
  ASSERT_LT(disk.available(), 2u * 1024 * 1024) << "the kept half takes its space";

  const SyncResult resumed = sync_into(realm, client);
  ASSERT_TRUE(resumed.ok) << resumed.error;
  EXPECT_LT(resumed.dl_bytes, download_total) << "what the cancelled run received is kept";
  for (const FixtureFile& file : files) {
    EXPECT_TRUE(read_file(client + "/" + file.path) == fixture_content(file.size, file.seed))
        << file.path;
  }
}

}  // namespace
}  // namespace quor::test
