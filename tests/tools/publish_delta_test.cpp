// quor_publish build's deltas from the release a tree serves, on real files: which changed files
// get one (those where it saves what the rule says), what the manifest names (the old file, the
// object, content-named under deltas/), that the real zstd program applies each object to the old
// file and gets the new one, where the old bytes come from (the old release's chunk objects, or
// --previous-client when it holds them), and quor_publish verify checking the delta objects.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "patch/sha256.h"
#include "support/process_runner.h"
#include "support/realm_fixture.h"
#include "support/served_release.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kChunks = {"--chunking", "fixed", "--chunk-size", "65536"};
constexpr std::uint64_t kMinSaving = 4096;

std::string digest(const std::string& bytes) {
  return patch::sha256_hex(bytes.data(), bytes.size());
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The new file `zstd --patch-from` makes of the delta object `object` and the old file `old`.
std::string applied_by_zstd(const std::string& object, const std::string& old) {
  TempDir dir("quor-delta-zstd");
  write_file(dir / "delta.zst", read_file(object));
  write_file(dir / "old", read_file(old));
  const ProcessOutput run =
      run_process("/usr/bin/zstd", {"-d", "-q", "--long=31", "--patch-from=" + (dir / "old"),
                                    dir / "delta.zst", "-o", dir / "new"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.exit_code == 0 ? read_file(dir / "new") : std::string();
}

// Release 1 of a small client and release 2 of it: some files edited where they are, one renamed
// and edited, one replaced by other bytes, a small one edited, and a player's file edited.
class PublishDelta : public ::testing::Test {
 protected:
  void SetUp() override {
    realm_.reset();  // its settings go before the next realm's are set
    realm_ = std::make_unique<Realm>(
        std::vector<FixtureFile>{{"data/pack.pak", 600000, 1},
                                 {"scripts/quest.lua", 40000, 2},
                                 {"data/kept.dat", 90000, 3},
                                 {"data/old_name.dat", 120000, 4},
                                 {"data/whole.dat", 200000, 5},
                                 {"scripts/tiny.lua", 3000, 6},
                                 {"config/keys.cfg", 20000, 7}},
        "1.0.0", with(kChunks, {"--player-file", "config/keys.cfg"}));
    for (const char* path : {"data/pack.pak", "scripts/quest.lua", "data/old_name.dat",
                             "data/whole.dat", "scripts/tiny.lua", "config/keys.cfg"}) {
      old_[path] = read_file(realm_->source(path));
    }
    previous_client_ = std::make_unique<TempDir>("quor-delta-previous");
    for (const auto& [path, bytes] : old_) write_file(*previous_client_ / path, bytes);
    write_file(*previous_client_ / "data/kept.dat", read_file(realm_->source("data/kept.dat")));

    std::string pack = old_["data/pack.pak"];
    pack = pack.substr(0, 100000) + std::string(3000, 'N') + pack.substr(100000);
    write_file(realm_->source("data/pack.pak"), pack);
    std::string quest = old_["scripts/quest.lua"];
    quest.replace(20000, 100, std::string(100, 'S'));
    write_file(realm_->source("scripts/quest.lua"), quest);
    std::string renamed = old_["data/old_name.dat"];
    renamed.replace(60000, 10, "renamed!!!");
    fs::remove(realm_->source("data/old_name.dat"));
    write_file(realm_->source("data/new_name.dat"), renamed);
    write_file(realm_->source("data/whole.dat"), fixture_content(200000, 55));
    std::string tiny = old_["scripts/tiny.lua"];
    tiny[1000] = '!';
    write_file(realm_->source("scripts/tiny.lua"), tiny);
    std::string keys = old_["config/keys.cfg"];
    keys[100] = '!';
    write_file(realm_->source("config/keys.cfg"), keys);
  }

  // Publishes release 2 over the served tree with `extra` options; the build's output.
  void publish_release_2(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"build", "--key", test_key_pair().private_key_file,
                                  "--client", realm_->source(""), "--out", realm_->service(""),
                                  "--game-version", "1.0.1", "--player-file", "config/keys.cfg"};
    args.insert(args.end(), kChunks.begin(), kChunks.end());
    args.insert(args.end(), extra.begin(), extra.end());
    const ProcessOutput run = run_process(QUOR_PUBLISH_BINARY, args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    build_output_ = run.out + run.err;
  }

  // path -> the delta the served manifest offers for it.
  std::map<std::string, Json> deltas() const {
    std::map<std::string, Json> found;
    const Json manifest = served_manifest(*realm_);
    for (const Json& file : manifest["files"]) {
      if (file.contains("delta")) found[file["path"].get<std::string>()] = file["delta"];
    }
    return found;
  }

  std::unique_ptr<Realm> realm_;
  std::unique_ptr<TempDir> previous_client_;
  std::map<std::string, std::string> old_;
  std::string build_output_;
};

// The rule: a delta for each file changed where it is whose delta is at most 7/8 of the chunk
// bytes a launcher holding the old file downloads for it, and 4 KiB fewer. None for an unchanged
// file, one renamed and edited (a delta applies to the bytes at its own path only), one whose
// bytes are all new (its delta is as large as its chunks), a small one (too little to save) or a
// player's file (never replaced).
TEST_F(PublishDelta, AChangedFileGetsADeltaThatZstdAppliesToItsOldBytes) {
  const Json manifest_1 = served_manifest(*realm_);
  std::set<std::string> old_chunks;
  for (const Json& file : manifest_1["files"]) {
    for (const Json& chunk : file["chunks"]) old_chunks.insert(chunk["sha256"].get<std::string>());
  }
  publish_release_2();
  const std::map<std::string, Json> offered = deltas();
  EXPECT_EQ(offered.size(), 2u);
  ASSERT_EQ(offered.count("data/pack.pak"), 1u);
  ASSERT_EQ(offered.count("scripts/quest.lua"), 1u);
  EXPECT_TRUE(contains(build_output_, "Deltas from the previous release for 2 of 4 changed"))
      << build_output_;

  Json manifest_2 = served_manifest(*realm_);
  for (const auto& [path, delta] : offered) {
    SCOPED_TRACE(path);
    const std::string sha = delta["sha256"].get<std::string>();
    EXPECT_EQ(delta["url"], "deltas/" + sha.substr(0, 2) + "/" + sha + ".zst");
    const std::string object = realm_->service(delta["url"].get<std::string>());
    EXPECT_EQ(digest(read_file(object)), sha);
    EXPECT_EQ(delta["size"], fs::file_size(object));
    EXPECT_EQ(delta["from"], digest(old_[path]));
    EXPECT_EQ(delta["from_size"], old_[path].size());
    EXPECT_EQ(applied_by_zstd(object, *previous_client_ / path), read_file(realm_->source(path)));
    std::uint64_t chunk_bytes = 0;
    for (const Json& chunk : manifest_entry(manifest_2, path)["chunks"]) {
      if (old_chunks.count(chunk["sha256"].get<std::string>()) == 0) {
        chunk_bytes += chunk["zst_size"].get<std::uint64_t>();
      }
    }
    const std::uint64_t size = delta["size"].get<std::uint64_t>();
    EXPECT_LE(size * 8, chunk_bytes * 7);
    EXPECT_LE(size + kMinSaving, chunk_bytes);
  }
}

// The old bytes come from the old release's chunk objects, or from --previous-client when it
// holds exactly them; a --previous-client of other bytes is passed over for the chunk objects,
// and without either no delta is made, and the build goes on.
TEST_F(PublishDelta, TheOldBytesComeFromTheOldChunksOrThePreviousClient) {
  const struct {
    const char* name;
    bool chunks_gone;
    const char* previous_client;  // "" none, "same" release 1's files, "other" other bytes
    std::size_t deltas;
  } cases[] = {
      {"rebuilt from the old chunk objects", false, "", 2},
      {"neither", true, "", 0},
      {"read from the previous client", true, "same", 2},
      {"a previous client of other bytes: the chunk objects", false, "other", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.chunks_gone) fs::remove_all(realm_->service("chunks"));
    const std::string mode = c.previous_client;
    if (mode == "other") {
      // Release 2's bytes at the old size: only the digest tells them from the old file, and
      // a delta made from them would not rebuild the new file from the real one.
      for (const auto& [path, bytes] : old_) {
        std::string other = fs::exists(realm_->source(path)) ? read_file(realm_->source(path))
                                                             : fixture_content(bytes.size(), 99);
        other.resize(bytes.size(), 'x');
        write_file(*previous_client_ / path, other);
      }
    }
    publish_release_2(mode.empty() ? std::vector<std::string>{}
                                   : std::vector<std::string>{"--previous-client",
                                                              previous_client_->path()});
    const std::map<std::string, Json> offered = deltas();
    EXPECT_EQ(offered.size(), c.deltas) << build_output_;
    for (const auto& [path, delta] : offered) {
      TempDir original("quor-delta-original");
      write_file(original / "old", old_[path]);
      EXPECT_EQ(applied_by_zstd(realm_->service(delta["url"].get<std::string>()), original / "old"),
                read_file(realm_->source(path)))
          << path;
    }
    EXPECT_FALSE(fs::exists(realm_->service(".quor_delta_source"))) << "the scratch file goes";
  }
}

TEST_F(PublishDelta, NoneWhenToldNoneOrWithoutAPreviousReleaseOrInADryRun) {
  publish_release_2({"--no-deltas"});
  EXPECT_TRUE(deltas().empty());
  EXPECT_FALSE(fs::exists(realm_->service("deltas")));
  publish_release_2({"--dry-run"});
  EXPECT_FALSE(fs::exists(realm_->service("deltas"))) << "a dry run writes nothing";
  const Json first = served_manifest(*realm_);  // release 1: nothing came before it
  for (const Json& file : first["files"]) EXPECT_FALSE(file.contains("delta"));
}

// A build never removes a delta object: launchers of the release that names it may fetch it.
TEST_F(PublishDelta, ADeltaObjectStaysAfterTheNextBuild) {
  publish_release_2();
  const std::string object =
      realm_->service(deltas().at("data/pack.pak")["url"].get<std::string>());
  write_file(realm_->source("data/pack.pak"), read_file(realm_->source("data/pack.pak")) + "more");
  std::vector<std::string> args{"build", "--key", test_key_pair().private_key_file,
                                "--client", realm_->source(""), "--out", realm_->service(""),
                                "--game-version", "1.0.2", "--player-file", "config/keys.cfg"};
  args.insert(args.end(), kChunks.begin(), kChunks.end());
  ASSERT_EQ(run_process(QUOR_PUBLISH_BINARY, args).exit_code, 0);
  EXPECT_TRUE(fs::exists(object));
  EXPECT_NE(realm_->service(deltas().at("data/pack.pak")["url"].get<std::string>()), object)
      << "release 3's delta is from release 2";
}

ProcessOutput verify(const Realm& realm) {
  return run_process(QUOR_PUBLISH_BINARY, {"verify", "--tree", realm.service(""), "--public-key",
                                           test_key_pair().public_hex});
}

// verify checks every delta object the manifest names as a launcher fetches it: there, of its
// listed digest, one zstd frame of its file's size. A delta member launchers pass over is a
// warning.
TEST_F(PublishDelta, VerifyChecksTheDeltaObjects) {
  publish_release_2();
  const ProcessOutput sound = verify(*realm_);
  EXPECT_EQ(sound.exit_code, 0) << sound.out;
  EXPECT_TRUE(contains(sound.out, "2 deltas")) << sound.out;
  EXPECT_TRUE(contains(sound.out, "verify: 0 faults, 0 warnings")) << sound.out;

  const std::string url = deltas().at("data/pack.pak")["url"].get<std::string>();
  const std::string object = read_file(realm_->service(url));
  std::string damaged = object;
  damaged[damaged.size() / 2] ^= 1;
  write_file(realm_->service(url), damaged);
  ProcessOutput run = verify(*realm_);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(contains(run.out, "delta " + url + " differs from its listed digest")) << run.out;

  fs::remove(realm_->service(url));
  run = verify(*realm_);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(contains(run.out, "missing delta " + url)) << run.out;

  // Listed with the digest of a frame of another size: not what a launcher can apply.
  const std::string wrong_size = read_file(realm_->service(
      deltas().at("scripts/quest.lua")["url"].get<std::string>()));
  write_file(realm_->service(url), object);
  edit_served_manifest(*realm_, [&](Json& manifest) {
    Json& delta = manifest_entry(manifest, "data/pack.pak")["delta"];
    delta["url"] = deltas().at("scripts/quest.lua")["url"];
    delta["sha256"] = digest(wrong_size);
    delta["size"] = wrong_size.size();
  });
  run = verify(*realm_);
  EXPECT_TRUE(contains(run.out, "is not one zstd frame of its file's")) << run.out;

  edit_served_manifest(*realm_, [](Json& manifest) {
    manifest_entry(manifest, "data/pack.pak")["delta"]["size"] = "large";
  });
  run = verify(*realm_);
  EXPECT_TRUE(contains(run.out, "offers a delta for data/pack.pak that launchers pass over"))
      << run.out;
}

}  // namespace
}  // namespace quor::test
