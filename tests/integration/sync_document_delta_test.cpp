// The signed lists of an update as deltas against the lists the data folder holds, against a real
// nginx: what an update of many small files downloads for its lists, the held lists that serve as
// they are, every way the delta road can fail (each costs the whole list and nothing else, and
// only a forged whole list ends the run with SECURITY ERROR), what is written when, and that the
// deltas are asked for together with the other documents.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "patch/held_documents.h"
#include "patch/sha256.h"
#include "patch/zstd_codec.h"
#include "quor/patch/sync.h"
#include "support/holding_proxy.h"
#include "support/realm_fixture.h"
#include "support/test_keys.h"
#include "support/zstd_frames.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using patch::ListKind;
using patch::SyncResult;

const std::vector<std::string> kArgs = {"--chunk-size", "65536"};
constexpr int kFiles = 600;

std::string file_path(int i) {
  char name[64];
  std::snprintf(name, sizeof name, "data/pack%02d/file%04d.dat", i / 50, i);
  return name;
}

FixtureFile small_file(int i, std::uint32_t seed) {
  return {file_path(i), 1024 + (static_cast<std::uint64_t>(i) * 2654435761u) % 7168, seed};
}

// Release 1: 600 files of 1 to 8 KiB.
std::vector<FixtureFile> release_one() {
  std::vector<FixtureFile> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(small_file(i, static_cast<std::uint32_t>(i + 1)));
  }
  return files;
}

// Release 2: ten files changed, ten removed, ten added.
std::vector<FixtureFile> release_two() {
  std::vector<FixtureFile> files;
  for (int i = 0; i < kFiles + 10; ++i) {
    if (i >= kFiles - 10 && i < kFiles) continue;
    files.push_back(small_file(i, static_cast<std::uint32_t>(i < 10 ? 50000 + i : i + 1)));
  }
  return files;
}

Json release_of(const Realm& realm) {
  return Json::parse(read_file(realm.service("release.json")));
}

std::string plain_manifest(const Realm& realm) { return read_file(realm.document("manifest_url")); }

std::string plain_index(const Realm& realm) {
  std::string text;
  const std::uint64_t size = release_of(realm).at("verify_raw_size").get<std::uint64_t>();
  if (!patch::zstd_decompress_exact(read_file(realm.document("verify_zst_url")), size, text)) {
    throw std::runtime_error("the served index does not decompress");
  }
  return text;
}

std::string held_path(const Realm& realm, ListKind kind) {
  return patch::held_list_path(realm.client_dir(), kind);
}

std::string held(const Realm& realm, ListKind kind) {
  const std::string path = held_path(realm, kind);
  return fs::exists(path) ? read_file(path) : "";
}

std::string digest(const std::string& text) { return patch::sha256_hex(text.data(), text.size()); }

std::uint64_t served_size(const Realm& realm, const char* member) {
  return fs::file_size(realm.document(member));
}

void expect_client_is(const Realm& realm, const std::vector<FixtureFile>& files) {
  for (const FixtureFile& file : files) {
    ASSERT_EQ(digest(read_file(realm.client(file.path))),
              digest(fixture_content(file.size, file.seed)))
        << file.path;
  }
}

// The requests a run makes for each kind of list object, and the bytes of the lists.
struct ListTraffic {
  int deltas = 0;
  int whole_index = 0;
  int whole_manifest = 0;
  unsigned long long list_bytes = 0;  // body bytes of the lists' objects, deltas or whole
};

// A run of the realm, with what it asked for of the lists the release names.
struct MeasuredRun {
  SyncResult result;
  ListTraffic traffic;
};

MeasuredRun measured_sync(const Realm& realm) {
  const NginxServer& nginx = realm.nginx();
  const std::string index = "/" + realm.document_address("verify_zst_url");
  // The plain manifest, its signature and its compressed form.
  const std::string manifest = "/" + realm.document_address("manifest_url");
  const int deltas = nginx.request_count("/docs/deltas/");
  const int indexes = nginx.request_count(index);
  const int manifests = nginx.request_count(manifest);
  const unsigned long long before = nginx.connection_mark();
  MeasuredRun run;
  run.result = realm.sync();
  const unsigned long long after = nginx.connection_mark();
  run.traffic.deltas = nginx.request_count("/docs/deltas/") - deltas;
  run.traffic.whole_index = nginx.request_count(index) - indexes;
  run.traffic.whole_manifest = nginx.request_count(manifest) - manifests;
  for (const std::string& prefix : {std::string("/docs/deltas/"), index, manifest}) {
    run.traffic.list_bytes += nginx.body_bytes_sent_between(prefix, before, after);
  }
  return run;
}

// The text with every version label 1.0.0 made 1.0.X: as long as before, and every line that a
// delta from the original copies comes out other than the release's.
std::string relabelled(std::string text) {
  for (std::size_t at = text.find("1.0.0"); at != std::string::npos; at = text.find("1.0.0", at)) {
    text[at + 4] = 'X';
  }
  return text;
}

// Release 1 installed, release 2 published over the same tree.
class DocumentDeltaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const SyncResult installed = realm.sync();
    ASSERT_TRUE(installed.ok) << installed.error;
    held_manifest_one = held(realm, ListKind::manifest);
    held_index_one = held(realm, ListKind::verify_index);
    ASSERT_EQ(held_manifest_one, plain_manifest(realm)) << "the install keeps its lists";
    ASSERT_EQ(held_index_one, plain_index(realm));
    realm.republish_in_place(release_two(), "1.1.0", kArgs);
  }

  // Edits release.json and signs it again, as the publisher would have made it.
  void edit_release(const std::function<void(Json&)>& edit) { realm.edit_release(edit); }

  // Replaces the served deltas by ones that give `manifest` and `index` from the held lists of
  // release 1, under the release's signature: the result is well formed, of the release's size,
  // and not what the release signed.
  void serve_deltas_decoding_to(const std::string& manifest, const std::string& index) {
    const std::pair<const char*, std::string> lists[] = {
        {"manifest_deltas", zstd_compress_against(manifest, held_manifest_one)},
        {"verify_deltas", zstd_compress_against(index, held_index_one)}};
    edit_release([&](Json& release) {
      for (const auto& [member, delta] : lists) {
        write_file(realm.service(release[member][0]["url"].get<std::string>()), delta);
        release[member][0]["size"] = delta.size();
        release[member][0]["sha256"] = digest(delta);
      }
    });
    std::string decoded;
    ASSERT_TRUE(
        patch::zstd_decompress_against(lists[1].second, held_index_one, index.size(), decoded));
    ASSERT_EQ(decoded.size(), plain_index(realm).size());
    ASSERT_TRUE(decoded != plain_index(realm));
  }

  // Writes `text` as the held list of `kind`.
  void hold(ListKind kind, const std::string& text) {
    fs::remove(held_path(realm, kind));  // a link or a FIFO a case planted
    write_file(held_path(realm, kind), text);
  }

  void expect_holds_release_two() {
    EXPECT_EQ(held(realm, ListKind::manifest), plain_manifest(realm));
    EXPECT_EQ(held(realm, ListKind::verify_index), plain_index(realm));
  }

  Realm realm{release_one(), "1.0.0", kArgs};
  std::string held_manifest_one, held_index_one;
};

// The update of a many-small-files client where a few files changed: the lists come as deltas
// from the lists of release 1, at a small share of the whole lists' bytes, and the run after it
// fetches no list at all.
TEST_F(DocumentDeltaTest, AnUpdateFetchesTheListsAsDeltasFromTheHeldOnes) {
  const Json release = release_of(realm);
  ASSERT_EQ(release.at("manifest_deltas").size(), 1u);
  ASSERT_EQ(release.at("verify_deltas").size(), 1u);
  EXPECT_EQ(release["manifest_deltas"][0]["from"], digest(held_manifest_one));
  EXPECT_EQ(release["verify_deltas"][0]["from"], digest(held_index_one));
  const unsigned long long delta_sizes =
      release["manifest_deltas"][0]["size"].get<std::uint64_t>() +
      release["verify_deltas"][0]["size"].get<std::uint64_t>();
  const unsigned long long whole =
      served_size(realm, "manifest_zst_url") + served_size(realm, "verify_zst_url");

  const MeasuredRun update = measured_sync(realm);
  ASSERT_TRUE(update.result.ok) << update.result.error;
  expect_client_is(realm, release_two());
  EXPECT_EQ(update.traffic.deltas, 2);
  EXPECT_EQ(update.traffic.whole_index, 0);
  EXPECT_EQ(update.traffic.whole_manifest, 0);
  EXPECT_EQ(update.traffic.list_bytes, delta_sizes);
  EXPECT_LT(update.traffic.list_bytes * 4, whole) << "a delta is a small share of the whole";
  std::printf("[document deltas] lists of the update: %llu bytes as deltas, %llu bytes whole\n",
              update.traffic.list_bytes, whole);
  expect_holds_release_two();

  // The lists it holds now are release 2's own: the next run asks for none.
  const MeasuredRun again = measured_sync(realm);
  ASSERT_TRUE(again.result.ok) << again.result.error;
  EXPECT_TRUE(again.result.up_to_date);
  EXPECT_EQ(again.traffic.deltas + again.traffic.whole_index + again.traffic.whole_manifest, 0);
}

// The release a folder holds, with a file damaged: the repair takes the held manifest as it is.
TEST(HeldLists, ARepairOfTheHeldReleaseFetchesNoList) {
  Realm realm(release_one(), "1.0.0", kArgs);
  ASSERT_TRUE(realm.sync().ok);
  fs::resize_file(realm.client(file_path(7)), 10);
  const MeasuredRun repair = measured_sync(realm);
  ASSERT_TRUE(repair.result.ok) << repair.result.error;
  EXPECT_EQ(repair.result.files_updated, 1u);
  EXPECT_EQ(repair.traffic.deltas + repair.traffic.whole_index + repair.traffic.whole_manifest, 0);
  expect_client_is(realm, release_one());
}

// A held list that is no older release's (changed on disk, or of another tree) matches no delta:
// that list comes whole, the other still as a delta, and the whole one is held afterwards.
TEST_F(DocumentDeltaTest, AHeldListThatNoDeltaIsFromTakesTheWholeList) {
  hold(ListKind::verify_index,
       held_index_one + "one more line\t1\t" + std::string(64, 'a') + "\t1.0.0\t0\n");
  const MeasuredRun update = measured_sync(realm);
  ASSERT_TRUE(update.result.ok) << update.result.error;
  expect_client_is(realm, release_two());
  EXPECT_EQ(update.traffic.whole_index, 1);
  EXPECT_EQ(update.traffic.deltas, 1) << "the manifest's delta";
  EXPECT_EQ(update.traffic.whole_manifest, 0);
  expect_holds_release_two();
}

// Every failure on the delta road costs the whole list and nothing more: the run ends well with
// the release's files, and holds the whole lists afterwards.
TEST_F(DocumentDeltaTest, EveryFailureOfTheDeltaRoadFallsBackToTheWholeList) {
  const Json release = release_of(realm);
  const std::vector<std::string> deltas = {
      realm.service(release["manifest_deltas"][0]["url"].get<std::string>()),
      realm.service(release["verify_deltas"][0]["url"].get<std::string>())};
  struct Case {
    const char* name;
    std::function<void()> break_it;
  };
  const std::vector<Case> cases = {
      {"the deltas missing",
       [&] {
         for (const std::string& path : deltas) fs::remove(path);
       }},
      {"the deltas damaged (another digest)",
       [&] {
         for (const std::string& path : deltas) {
           std::string bytes = read_file(path);
           bytes[bytes.size() / 2] ^= 0x01;
           write_file(path, bytes);
         }
       }},
      {"the deltas cut short",
       [&] {
         for (const std::string& path : deltas) fs::resize_file(path, fs::file_size(path) - 3);
       }},
      {"deltas the decoder refuses (signed digests)",
       [&] {
         edit_release([&](Json& r) {
           for (const char* member : {"manifest_deltas", "verify_deltas"}) {
             const std::string path = realm.service(r[member][0]["url"].get<std::string>());
             const std::string garbage(static_cast<std::size_t>(fs::file_size(path)), 'x');
             write_file(path, garbage);
             r[member][0]["sha256"] = digest(garbage);
           }
         });
       }},
      // The release's deltas name the held texts, which are not what they were made against:
      // the frames' own checksums refuse what they decode to.
      {"held texts the deltas were not made against",
       [&] {
         const std::string manifest = relabelled(held_manifest_one);
         const std::string index = relabelled(held_index_one);
         hold(ListKind::manifest, manifest);
         hold(ListKind::verify_index, index);
         edit_release([&](Json& r) {
           r["manifest_deltas"][0]["from"] = digest(manifest);
           r["verify_deltas"][0]["from"] = digest(index);
         });
       }},
      // Links to release 1's very lists, which the deltas are from: no list the launcher kept.
      {"held lists that are links to the lists the deltas are from",
       [&] {
         const std::string elsewhere = realm.root() + "/elsewhere";
         fs::create_directories(elsewhere);
         for (const ListKind kind : {ListKind::manifest, ListKind::verify_index}) {
           const std::string target = elsewhere + "/" + std::to_string(static_cast<int>(kind));
           fs::copy_file(held_path(realm, kind), target, fs::copy_options::overwrite_existing);
           fs::remove(held_path(realm, kind));
           fs::create_symlink(target, held_path(realm, kind));
         }
       }},
      {"held lists that are FIFOs",
       [&] {
         for (const ListKind kind : {ListKind::manifest, ListKind::verify_index}) {
           fs::remove(held_path(realm, kind));
           ASSERT_EQ(mkfifo(held_path(realm, kind).c_str(), 0600), 0);
         }
       }},
      // Deltas that decode, at the release's sizes, to lists the signature does not cover.
      {"delta results the signature refuses",
       [&] {
         serve_deltas_decoding_to(relabelled(plain_manifest(realm)),
                                  relabelled(plain_index(realm)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case from release 1 installed with its lists, and release 2 served as published.
    const std::string saved = realm.root() + "/saved-service";
    fs::remove_all(saved);
    fs::copy(realm.service(""), saved, fs::copy_options::recursive);
    hold(ListKind::manifest, held_manifest_one);
    hold(ListKind::verify_index, held_index_one);

    c.break_it();
    const MeasuredRun update = measured_sync(realm);
    ASSERT_TRUE(update.result.ok) << update.result.error;
    expect_client_is(realm, release_two());
    EXPECT_EQ(update.traffic.whole_index, 1);
    EXPECT_EQ(update.traffic.whole_manifest, 1);
    expect_holds_release_two();

    // Back to release 1 in the folder, and release 2 as it was published.
    fs::remove_all(realm.service(""));
    fs::rename(saved, realm.service(""));
    fs::remove_all(realm.client_dir());
    fs::create_directories(realm.client_dir());
  }
}

// The whole list is what decides: after a delta whose result the signature refuses, a forged
// whole list ends the run with SECURITY ERROR, and the run writes no list.
TEST_F(DocumentDeltaTest, AForgedWholeListAfterARefusedDeltaEndsInSecurityError) {
  serve_deltas_decoding_to(relabelled(plain_manifest(realm)), relabelled(plain_index(realm)));
  write_file(realm.document("verify_zst_url"), zstd_compress(relabelled(plain_index(realm))));

  const SyncResult run = realm.sync();
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.error, "SECURITY ERROR: Invalid Ed25519 signature on verify_index.tsv.zst");
  EXPECT_EQ(held(realm, ListKind::verify_index), held_index_one) << "a failed run writes no list";
  EXPECT_EQ(held(realm, ListKind::manifest), held_manifest_one);
  expect_client_is(realm, release_one());
}

// Lists are written once a run has ended well, never before: not by a run that fails after it
// took them, not by a check that changes nothing.
TEST_F(DocumentDeltaTest, AFailedRunAndACheckWriteNoList) {
  const auto written_at = [&](ListKind kind) {
    return fs::last_write_time(held_path(realm, kind));
  };
  const auto manifest_time = written_at(ListKind::manifest);
  const auto index_time = written_at(ListKind::verify_index);

  const patch::CheckReport check =
      patch::check_client(realm.client_dir(), realm.base_url(), false, patch::SyncOptions{});
  ASSERT_TRUE(check.ok) << check.error;
  EXPECT_FALSE(check.damaged.empty());
  EXPECT_EQ(held(realm, ListKind::manifest), held_manifest_one);
  EXPECT_EQ(held(realm, ListKind::verify_index), held_index_one);
  EXPECT_EQ(written_at(ListKind::manifest), manifest_time);
  EXPECT_EQ(written_at(ListKind::verify_index), index_time);

  // The lists come as deltas, then the chunks cannot be had.
  fs::remove_all(realm.service("chunks"));
  const MeasuredRun failed = measured_sync(realm);
  EXPECT_FALSE(failed.result.ok);
  EXPECT_EQ(failed.traffic.deltas, 2);
  EXPECT_EQ(held(realm, ListKind::manifest), held_manifest_one);
  EXPECT_EQ(held(realm, ListKind::verify_index), held_index_one);
  EXPECT_EQ(written_at(ListKind::manifest), manifest_time);

  // A check of a folder never installed leaves no lists behind either.
  const std::string other = realm.root() + "/other-client";
  patch::check_client(other, realm.base_url(), false, patch::SyncOptions{});
  EXPECT_FALSE(fs::exists(patch::held_list_path(other, ListKind::manifest)));
  EXPECT_FALSE(fs::exists(patch::held_list_path(other, ListKind::verify_index)));
}

// The deltas are documents the run knows it will read once it has the release: asked for in the
// same burst as the patch notes, all three arriving while none is answered.
TEST_F(DocumentDeltaTest, TheDeltasAreAskedForWithTheOtherDocuments) {
  const Json release = release_of(realm);
  const std::set<std::string> together = {
      "/" + realm.document_address("changelog_url"),
      "/" + release["manifest_deltas"][0]["url"].get<std::string>(),
      "/" + release["verify_deltas"][0]["url"].get<std::string>()};
  HoldingProxy proxy(realm.nginx().port(),
                     [&](const std::string& path) { return together.count(path) != 0; });
  const auto asked = [&] {
    std::set<std::string> seen;
    for (const std::string& path : proxy.requests()) {
      if (together.count(path) != 0) seen.insert(path);
    }
    return seen;
  };
  SyncResult run;
  std::thread sync([&] { run = realm.sync_via(proxy.base_url()); });
  for (int i = 0; i < 3000 && asked() != together; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::set<std::string> at_once = asked();
  proxy.open_gate();
  sync.join();
  EXPECT_EQ(at_once, together);
  ASSERT_TRUE(run.ok) << run.error;
  // One request per document, as with whole lists: release, signature, notes, two lists.
  std::multiset<std::string> documents;
  for (const std::string& path : proxy.requests()) {
    if (path.rfind("/chunks/", 0) != 0) documents.insert(path);
  }
  EXPECT_EQ(documents.size(), 5u);
  expect_holds_release_two();
}

}  // namespace
}  // namespace quor::test
