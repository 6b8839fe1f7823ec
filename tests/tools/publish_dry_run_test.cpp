// build --dry-run: a real quor_publish process over a tree nginx serves writes nothing, and the
// chunk bytes it says a launcher on the served (or an older kept) release will download are what
// a launcher run through nginx then downloads, within one chunk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "common/json.h"
#include "quor/patch/sync.h"
#include "support/folder_state.h"
#include "support/process_runner.h"
#include "support/realm_fixture.h"
#include "support/test_keys.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;

// Small content-defined chunks, so that the fixture's files of a few hundred KB hold several.
const std::vector<std::string> kContentChunks = {"--chunking",  "cdc",   "--chunk-min", "4096",
                                                 "--chunk-avg", "16384", "--chunk-max", "65536"};
const std::vector<std::string> kFixedChunks = {"--chunk-size", "65536"};

std::vector<std::string> build_args(const Realm& realm, const std::string& version,
                                    const std::vector<std::string>& chunking,
                                    const std::vector<std::string>& more = {}) {
  std::vector<std::string> args{"build",
                                "--key",
                                test_key_pair().private_key_file,
                                "--client",
                                realm.source(""),
                                "--out",
                                realm.service(""),
                                "--game-version",
                                version,
                                "--previous",
                                realm.service("")};
  args.insert(args.end(), chunking.begin(), chunking.end());
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Runs a dry run of `version` and checks that it left the tree as it was.
Json dry_run(const Realm& realm, const std::string& version,
             const std::vector<std::string>& chunking) {
  const auto before = folder_state(realm.service(""));
  const ProcessOutput dry =
      run_process(QUOR_PUBLISH_BINARY, build_args(realm, version, chunking, {"--dry-run=json"}));
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(folder_state(realm.service("")), before) << "a dry run wrote into the tree";
  Json report;
  try {
    report = Json::parse(dry.out);
  } catch (const Json::exception& e) {
    ADD_FAILURE() << "not JSON: " << e.what() << "\n" << dry.out;
  }
  return report;
}

void publish(const Realm& realm, const std::string& version,
             const std::vector<std::string>& chunking) {
  const ProcessOutput built = run_process(QUOR_PUBLISH_BINARY, build_args(realm, version, chunking));
  ASSERT_EQ(built.exit_code, 0) << built.err;
}

// The largest compressed chunk of the served release: the tolerance of a figure.
std::uint64_t largest_chunk(const Realm& realm) {
  std::uint64_t largest = 0;
  const Json manifest = Json::parse(read_file(realm.document("manifest_url")));
  for (const Json& file : manifest.at("files")) {
    for (const Json& chunk : file.at("chunks")) {
      largest = std::max(largest, chunk.at("zst_size").get<std::uint64_t>());
    }
  }
  return largest;
}

// Brings `client_dir` to the served release and returns the chunk bytes nginx sent it.
std::uint64_t chunk_bytes_of_sync(const Realm& realm, const std::string& client_dir) {
  const unsigned long long mark = realm.nginx().connection_mark();
  const patch::SyncResult run =
      patch::sync_client(client_dir, "", realm.base_url(), false, false, {}, {}, nullptr);
  EXPECT_TRUE(run.ok) << run.error;
  const unsigned long long after = realm.nginx().connection_mark();
  return realm.nginx().body_bytes_sent_between("/chunks/", mark, after);
}

const Json* download_for(const Json& report, std::uint64_t serial) {
  for (const Json& entry : report.at("downloads")) {
    if (entry.at("serial") == serial) return &entry;
  }
  return nullptr;
}

void expect_within_one_chunk(const std::string& what, std::uint64_t predicted,
                             std::uint64_t downloaded, std::uint64_t chunk) {
  std::cout << what << ": the dry run said " << predicted << " chunk bytes, the launcher downloaded "
            << downloaded << " (one chunk: at most " << chunk << ")\n";
  const std::uint64_t off = predicted > downloaded ? predicted - downloaded : downloaded - predicted;
  EXPECT_LE(off, chunk) << "the dry run said " << predicted << " bytes, the launcher downloaded "
                        << downloaded << " (one chunk: " << chunk << ")";
}

std::vector<std::string> paths_of(const Json& list, const char* member = "path") {
  std::vector<std::string> paths;
  for (const Json& entry : list) paths.push_back(entry.at(member));
  return paths;
}

// Patch day for a launcher on the served release, one change at a time, by both cuttings: the
// figure the dry run gives is what the launcher then downloads, within one chunk, and the file
// lists name the change. Breaking the count (reuse across files not counted, or counted for fixed
// chunks, or intact files taken as rebuilt) makes a shape fail.
TEST(PublishDryRun, PatchDayBytesAreWhatALauncherOnTheServedReleaseDownloads) {
  struct Shape {
    std::string name;
    std::vector<std::string> chunking;
    std::function<void(const Realm&)> change;
    std::vector<std::string> added, changed, removed, moved;
    bool nothing;  // the figure is 0, exactly
  };
  const auto insert_into = [](const std::string& path, std::size_t at, const std::string& bytes) {
    std::string content = read_file(path);
    content.insert(at, bytes);
    write_file(path, content);
  };
  const auto overwrite = [](const std::string& path, std::size_t at, const std::string& bytes) {
    std::string content = read_file(path);
    content.replace(at, bytes.size(), bytes);
    write_file(path, content);
  };
  const std::vector<Shape> shapes = {
      {"a changed file", kContentChunks,
       [&](const Realm& r) { insert_into(r.source("maps/castle.map"), 150000, "inserted"); },
       {}, {"maps/castle.map"}, {}, {}, false},
      {"an added file", kContentChunks,
       [](const Realm& r) { write_file(r.source("maps/new.map"), fixture_content(120000, 77)); },
       {"maps/new.map"}, {}, {}, {}, false},
      {"a renamed file", kContentChunks,
       [](const Realm& r) {
         fs::rename(r.source("maps/castle.map"), r.source("maps/keep.map"));
       },
       {}, {}, {}, {"maps/keep.map"}, true},
      {"a copied file", kContentChunks,
       [](const Realm& r) { fs::copy_file(r.source("engine.exe"), r.source("engine2.exe")); },
       {"engine2.exe"}, {}, {}, {}, true},
      {"a removed file", kContentChunks,
       [](const Realm& r) { fs::remove(r.source("readme.txt")); }, {}, {}, {"readme.txt"}, {},
       true},
      {"nothing changed", kContentChunks, [](const Realm&) {}, {}, {}, {}, {}, true},
      {"a fixed chunk rewritten", kFixedChunks,
       [&](const Realm& r) { overwrite(r.source("engine.exe"), 70000, "rewritten"); },
       {}, {"engine.exe"}, {}, {}, false},
      {"a renamed file, fixed chunks", kFixedChunks,
       [](const Realm& r) {
         fs::rename(r.source("maps/castle.map"), r.source("maps/keep.map"));
       },
       {}, {}, {}, {"maps/keep.map"}, false},
      {"nothing changed, fixed chunks", kFixedChunks, [](const Realm&) {}, {}, {}, {}, {}, true},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Realm realm(small_client(), "1.0.0", shape.chunking);
    const patch::SyncResult installed = realm.sync();
    ASSERT_TRUE(installed.ok) << installed.error;
    shape.change(realm);

    const Json report = dry_run(realm, "1.1.0", shape.chunking);
    const Json& files = report.at("files");
    EXPECT_EQ(paths_of(files.at("added")), shape.added);
    EXPECT_EQ(paths_of(files.at("changed")), shape.changed);
    EXPECT_EQ(paths_of(files.at("removed")), shape.removed);
    EXPECT_EQ(paths_of(files.at("moved"), "to"), shape.moved);
    const Json* served = download_for(report, 1);
    ASSERT_NE(served, nullptr) << report.dump(2);
    EXPECT_TRUE(served->at("served").get<bool>());
    EXPECT_TRUE(served->at("exact").get<bool>());
    const std::uint64_t predicted = served->at("bytes");

    publish(realm, "1.1.0", shape.chunking);
    const std::uint64_t downloaded = chunk_bytes_of_sync(realm, realm.client_dir());
    if (shape.nothing) {
      EXPECT_EQ(predicted, 0u);
      EXPECT_EQ(downloaded, 0u);
    } else {
      EXPECT_GT(predicted, 0u);
    }
    expect_within_one_chunk(shape.name, predicted, downloaded, largest_chunk(realm));
  }
}

// A launcher whose client holds an older release the tree keeps pays for every release since:
// the dry run gives a figure for the served release and for each older one, and each matches what
// a launcher on that release downloads. A release cut otherwise than the new one (fixed chunks
// before, content-defined now) is counted from its old bytes, read back from the tree's chunks.
TEST(PublishDryRun, EachKeptReleaseHasItsOwnFigure) {
  struct Case {
    std::string name;
    std::vector<std::string> first, later;
  };
  const std::vector<Case> cases = {
      {"content-defined throughout", kContentChunks, kContentChunks},
      {"fixed chunks, then content-defined", kFixedChunks, kContentChunks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Realm realm(small_client(), "1.0.0", c.first);
    ASSERT_TRUE(realm.sync().ok);
    const std::string on_first = realm.root() + "/client-on-1";
    fs::copy(realm.client_dir(), on_first, fs::copy_options::recursive);

    write_file(realm.source("maps/castle.map"), fixture_content(300000, 91));
    publish(realm, "1.1.0", c.first);
    ASSERT_TRUE(realm.sync().ok);

    std::string panel = read_file(realm.source("data/ui/panel.dds"));
    panel.insert(30000, std::string(5000, 'p'));
    write_file(realm.source("data/ui/panel.dds"), panel);
    fs::rename(realm.source("sound/b.ogg"), realm.source("sound/c.ogg"));
    const Json report = dry_run(realm, "1.2.0", c.later);
    const Json* served = download_for(report, 2);
    const Json* older = download_for(report, 1);
    ASSERT_NE(served, nullptr) << report.dump(2);
    ASSERT_NE(older, nullptr) << report.dump(2);
    EXPECT_TRUE(served->at("served").get<bool>());
    EXPECT_FALSE(older->at("served").get<bool>());
    EXPECT_TRUE(older->at("kept_after").get<bool>()) << "--keep 3 keeps it";
    EXPECT_GT(older->at("bytes").get<std::uint64_t>(), served->at("bytes").get<std::uint64_t>())
        << "the older client lacks the map of 1.1.0 as well";

    publish(realm, "1.2.0", c.later);
    const std::uint64_t chunk = largest_chunk(realm);
    expect_within_one_chunk(c.name + ", on the served release", served->at("bytes"),
                            chunk_bytes_of_sync(realm, realm.client_dir()), chunk);
    expect_within_one_chunk(c.name + ", on the release before", older->at("bytes"),
                            chunk_bytes_of_sync(realm, on_first), chunk);
  }
}

bool is_count(const Json& value) { return value.is_number_unsigned(); }
bool is_text_or_null(const Json& value) { return value.is_string() || value.is_null(); }

// The JSON a CI job reads: every member there, of its type, for a tree that serves a release and
// for one that serves none yet (which a dry run does not even create); and the text for a person.
TEST(PublishDryRun, TheReportHasItsSchemaAsJsonAndReadsAsText) {
  Realm realm(small_client(), "1.0.0", kContentChunks);
  write_file(realm.source("maps/new.map"), fixture_content(50000, 5));
  fs::remove(realm.source("readme.txt"));
  const Json report = dry_run(realm, "1.1.0", kContentChunks);
  EXPECT_EQ(report.at("format"), 1);
  EXPECT_EQ(report.at("dry_run"), true);
  EXPECT_EQ(report.at("tree"), realm.service(""));
  const Json& release = report.at("release");
  EXPECT_EQ(release.at("game_version"), "1.1.0");
  EXPECT_EQ(release.at("serial"), 2);
  EXPECT_TRUE(release.at("expires").is_string());
  EXPECT_EQ(release.at("signing_key"), test_key_pair().public_hex);
  EXPECT_TRUE(is_text_or_null(release.at("urgent_notice")));
  EXPECT_EQ(release.at("files"), small_client().size());
  EXPECT_TRUE(is_count(release.at("bytes")));
  EXPECT_EQ(report.at("served").at("game_version"), "1.0.0");
  EXPECT_EQ(report.at("served").at("serial"), 1);
  EXPECT_EQ(report.at("served").at("tree"), realm.service(""));
  EXPECT_TRUE(report.at("key_change").is_null());
  const Json& files = report.at("files");
  for (const char* list : {"added", "changed", "removed", "moved"}) {
    EXPECT_TRUE(files.at(list).is_array()) << list;
  }
  EXPECT_EQ(files.at("added").at(0), (Json{{"path", "maps/new.map"}, {"size", 50000}}));
  EXPECT_EQ(files.at("removed").at(0), (Json{{"path", "readme.txt"}, {"size", 100}}));
  EXPECT_EQ(files.at("unchanged"), small_client().size() - 1);
  for (const char* count : {"listed", "new", "new_bytes"}) {
    EXPECT_TRUE(is_count(report.at("chunk_objects").at(count))) << count;
  }
  EXPECT_GT(report.at("chunk_objects").at("new"), 0);
  for (const Json& entry : report.at("downloads")) {
    EXPECT_TRUE(entry.at("game_version").is_string());
    EXPECT_TRUE(is_count(entry.at("serial")) || entry.at("serial").is_null());
    for (const char* flag : {"served", "kept_after", "exact"}) {
      EXPECT_TRUE(entry.at(flag).is_boolean()) << flag;
    }
    for (const char* count : {"files_rebuilt", "chunks", "bytes"}) {
      EXPECT_TRUE(is_count(entry.at(count))) << count;
    }
  }
  for (const char* count : {"files_rebuilt", "chunks", "bytes"}) {
    EXPECT_TRUE(is_count(report.at("first_install").at(count))) << count;
  }

  const std::string fresh = realm.root() + "/fresh";
  const ProcessOutput first = run_process(
      QUOR_PUBLISH_BINARY, {"build", "--key", test_key_pair().private_key_file, "--client",
                            realm.source(""), "--out", fresh, "--game-version", "1.0.0",
                            "--dry-run", "--json"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const Json new_tree = Json::parse(first.out);
  EXPECT_TRUE(new_tree.at("served").is_null());
  EXPECT_EQ(new_tree.at("downloads"), Json::array());
  EXPECT_EQ(new_tree.at("files").at("added").size(), small_client().size());
  EXPECT_EQ(new_tree.at("release").at("serial"), 1);
  EXPECT_FALSE(fs::exists(fresh)) << "a dry run creates no tree";

  const auto before = folder_state(realm.service(""));
  const ProcessOutput text = run_process(
      QUOR_PUBLISH_BINARY, build_args(realm, "1.1.0", kContentChunks, {"--dry-run"}));
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(folder_state(realm.service("")), before);
  for (const std::string& line :
       {"Dry run: nothing was written into " + realm.service("") + ".\n",
        std::string("Would publish game version 1.1.0 as serial 2, expiring "),
        std::string("Files: 1 added, 0 changed, 1 removed, 0 moved, 6 unchanged\n"),
        std::string("  added    maps/new.map (50000 bytes)\n"),
        std::string("  removed  readme.txt (100 bytes)\n"),
        std::string("  game version 1.0.0 (serial 1), served: ")}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
  }
  const ProcessOutput json_alone = run_process(
      QUOR_PUBLISH_BINARY, build_args(realm, "1.1.0", kContentChunks, {"--json"}));
  EXPECT_EQ(json_alone.exit_code, 2);
  EXPECT_NE(json_alone.err.find("--json is for --dry-run"), std::string::npos);
}

// A dry run waits for a publish that holds the tree, as a build does, and is refused as a build
// would be: with another key, before it has read anything it would report.
TEST(PublishDryRun, IsRefusedAsTheBuildWouldBe) {
  Realm realm(small_client());
  const std::string other = realm.root() + "/other.pem";
  ASSERT_EQ(run_process(QUOR_PUBLISH_BINARY, {"keygen", other}).exit_code, 0);
  const auto before = folder_state(realm.service(""));
  std::vector<std::string> args = build_args(realm, "1.1.0", kFixedChunks, {"--dry-run"});
  args[2] = other;
  const ProcessOutput refused = run_process(QUOR_PUBLISH_BINARY, args);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("but by the tree's key"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(folder_state(realm.service("")), before);
}

}  // namespace
}  // namespace quor::test
