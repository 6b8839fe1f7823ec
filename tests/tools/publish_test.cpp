#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/hex.h"
#include "common/json.h"
#include "common/utc_time.h"
#include "patch/release/service_settings.h"
#include "patch/sha256.h"
#include "patch/signature.h"
#include "patch/zstd_codec.h"
#include "platform/platform.h"
#include "publish.h"
#include "support/client_fixture.h"
#include "support/nginx_server.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace quor::publish {
namespace {
namespace fs = std::filesystem;
using patch::testing::ScopedServiceSettings;

constexpr std::uint64_t kChunk = 65536;

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

RunResult run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  RunResult result;
  result.code = publish_main(args, out, err);
  result.out = out.str();
  result.err = err.str();
  return result;
}

std::string sha256(const std::string& bytes) { return patch::sha256_hex(bytes.data(), bytes.size()); }

bool verifies(const std::string& bytes, const std::string& signature) {
  return patch::verify_signature_hex(bytes.data(), bytes.size(), signature);
}

bool is_lower_hex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Every file below `dir` with its bytes, keyed by its relative path.
std::map<std::string, std::string> tree_contents(const std::string& dir) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      contents[fs::relative(entry.path(), dir).string()] = test::read_file(entry.path().string());
    }
  }
  return contents;
}

struct IndexLine {
  std::string path, size, sha256, v, critical;
  std::optional<std::string> player;  // the sixth column, when the line has one
};

// A published tree as the launcher sees it, after every signature has been checked.
struct ServiceTree {
  Json release;
  std::string manifest_bytes;
  Json manifest;
  std::string index_bytes;
  std::vector<IndexLine> index;
  std::string changelog_bytes;
};

// The documents `release_bytes` names in the tree `out`, each checked against the signatures
// that release carries.
ServiceTree read_release(const std::string& out, const std::string& release_bytes) {
  ServiceTree tree;
  tree.release = Json::parse(release_bytes);
  const Json& release = tree.release;

  const std::string manifest_path = out + "/" + release.at("manifest_url").get<std::string>();
  tree.manifest_bytes = test::read_file(manifest_path);
  EXPECT_TRUE(verifies(tree.manifest_bytes, release.at("manifest_sig")));
  EXPECT_TRUE(verifies(tree.manifest_bytes, test::read_file(manifest_path + ".sig")));
  std::string manifest_raw;
  EXPECT_TRUE(patch::zstd_decompress_exact(
      test::read_file(out + "/" + release.at("manifest_zst_url").get<std::string>()),
      release.at("manifest_raw_size"), manifest_raw));
  EXPECT_EQ(manifest_raw, tree.manifest_bytes) << "compressed and plain manifest differ";
  tree.manifest = Json::parse(tree.manifest_bytes);

  std::string index_raw;
  EXPECT_TRUE(patch::zstd_decompress_exact(
      test::read_file(out + "/" + release.at("verify_zst_url").get<std::string>()),
      release.at("verify_raw_size"), index_raw));
  EXPECT_TRUE(verifies(index_raw, release.at("verify_sig"))) << "verification index";
  std::istringstream lines(index_raw);
  std::string line;
  while (std::getline(lines, line)) {
    IndexLine entry;
    std::istringstream columns(line);
    std::getline(columns, entry.path, '\t');
    std::getline(columns, entry.size, '\t');
    std::getline(columns, entry.sha256, '\t');
    std::getline(columns, entry.v, '\t');
    std::getline(columns, entry.critical);
    const std::size_t sixth = entry.critical.find('\t');
    if (sixth != std::string::npos) {
      entry.player = entry.critical.substr(sixth + 1);
      entry.critical.resize(sixth);
    }
    tree.index.push_back(entry);
  }
  EXPECT_TRUE(index_raw.empty() || index_raw.back() == '\n');
  tree.index_bytes = index_raw;

  const std::string changelog_path = out + "/" + release.at("changelog_url").get<std::string>();
  tree.changelog_bytes = test::read_file(changelog_path);
  EXPECT_TRUE(verifies(tree.changelog_bytes, release.at("changelog_sig"))) << "changelog";
  EXPECT_TRUE(verifies(tree.changelog_bytes, test::read_file(changelog_path + ".sig")));
  return tree;
}

ServiceTree read_tree(const std::string& out) {
  const std::string release_bytes = test::read_file(out + "/release.json");
  const std::string release_sig = test::read_file(out + "/release.json.sig");
  EXPECT_EQ(release_sig.size(), 129u);
  EXPECT_EQ(release_sig.back(), '\n');
  EXPECT_TRUE(is_lower_hex(release_sig.substr(0, 128)));
  EXPECT_TRUE(verifies(release_bytes, release_sig)) << "release.json";
  return read_release(out, release_bytes);
}

// Rebuilds a file from its chunk objects, checking every digest and size on the way, as the
// launcher's repair would.
std::string assemble(const std::string& out, const Json& file) {
  std::string content;
  for (const Json& chunk : file.at("chunks")) {
    const std::string stored = test::read_file(out + "/" + chunk.at("url").get<std::string>());
    EXPECT_EQ(stored.size(), chunk.at("zst_size").get<std::uint64_t>());
    EXPECT_EQ(sha256(stored), chunk.at("zst_sha256"));
    std::string raw;
    EXPECT_TRUE(patch::zstd_decompress_exact(stored, chunk.at("raw_size"), raw));
    EXPECT_EQ(sha256(raw), chunk.at("sha256"));
    EXPECT_EQ(chunk.at("url"), "chunks/" + chunk.at("sha256").get<std::string>().substr(0, 2) +
                                   "/" + chunk.at("sha256").get<std::string>() + ".zst");
    content += raw;
  }
  return content;
}

const std::vector<test::FixtureFile> kClient = {
    {"engine.exe", 300000, 1},
    {"data/ui/icons/a.dds", 70000, 2},
    {"maps/castle.map", 200000, 3},
    {"empty.txt", 0, 4},
    {"Zeta/exact.bin", 2 * kChunk, 5},
    {"data/copy1.bin", 100000, 6},
    {"data/copy2.bin", 100000, 6},
    {"sub/.quor_version", 10, 7},
    {"\xc3\xa4rger/n\xc3\xbc.txt", 1000, 8},
};

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override { test::make_client(client_, kClient); }

  std::map<std::string, std::string> client_files() const {
    std::map<std::string, std::string> files;
    for (const test::FixtureFile& f : kClient) files[f.path] = test::fixture_content(f.size, f.seed);
    return files;
  }

  test::TempDir root_;
  std::string client_ = root_ / "client";
  std::string out_ = root_ / "service";
  ScopedServiceSettings settings_{test::test_service_settings()};
};

TEST_F(PublishTest, TreeIsSignedAndDescribesEveryClientFile) {
  test::write_file(client_ + "/.quor_version", "1.0.0");
  test::write_file(client_ + "/.quor_version.tmp", "1.0.");
  test::write_file(client_ + "/.quor_lock", "");
  test::write_file(client_ + "/.quor_installed", "quor-installed 1 x\n");
  test::write_file(client_ + "/.quor_installed.tmp", "quor-inst");
  test::write_file(client_ + "/.quor_staging/_chunks/abc", "left over");
  test::publish_client(client_, out_, "1.0.0",
                       {"--chunk-size", std::to_string(kChunk), "--critical", "Maps/Castle.map"});
  const ServiceTree tree = read_tree(out_);

  EXPECT_EQ(tree.release.at("game_version"), "1.0.0");
  const std::map<std::string, std::string> expected = client_files();
  const Json& files = tree.manifest.at("files");
  ASSERT_EQ(files.size(), expected.size()) << "launcher state must be left out";
  ASSERT_EQ(tree.index.size(), expected.size());
  EXPECT_EQ(tree.manifest.at("critical_maps"), Json::array({"Maps/Castle.map"}));

  std::vector<std::string> order;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Json& file = files[i];
    const std::string path = file.at("path");
    order.push_back(path);
    ASSERT_EQ(expected.count(path), 1u) << path;
    const std::string& content = expected.at(path);
    EXPECT_EQ(file.at("size"), content.size()) << path;
    EXPECT_EQ(file.at("sha256"), sha256(content)) << path;
    EXPECT_EQ(file.at("v"), "1.0.0");
    EXPECT_EQ(assemble(out_, file), content) << path;
    EXPECT_EQ(file.at("chunks").size(), (content.size() + kChunk - 1) / kChunk) << path;
    for (const Json& chunk : file.at("chunks")) EXPECT_LE(chunk.at("raw_size"), kChunk);

    const IndexLine& line = tree.index[i];
    EXPECT_EQ(line.path, path);
    EXPECT_EQ(line.size, std::to_string(content.size()));
    EXPECT_EQ(line.sha256, file.at("sha256"));
    EXPECT_EQ(line.v, "1.0.0");
    const bool critical = path == "engine.exe" || path == "data/ui/icons/a.dds" ||
                          path == "maps/castle.map";
    EXPECT_EQ(line.critical, critical ? "1" : "0") << path;
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "files must be in byte order";
  EXPECT_EQ(order.front(), "Zeta/exact.bin") << "upper case sorts before lower case";
}

// The player's files -- the game's settings file always, and each path --player-file names, as
// the launcher names files -- carry "player_file": true in the manifest and a sixth column "1" in
// the index; every other file neither, so its line reads as before.
TEST_F(PublishTest, ThePlayersFilesAreMarkedInTheManifestAndTheIndex) {
  test::write_file(client_ + "/Setting.INI", "[Display]\nWidth=1024\nHeight=768\n");
  test::write_file(client_ + "/Config/Keys.cfg", "jump=space\n");
  test::write_file(client_ + "/data/setting.ini", "not the game's own\n");
  test::publish_client(client_, out_, "1.0.0",
                       {"--chunk-size", std::to_string(kChunk), "--player-file", "config/keys.CFG",
                        "--player-file", "maps/castle.map", "--player-file", "Maps/Castle.map"});
  const ServiceTree tree = read_tree(out_);
  const std::set<std::string> players = {"Setting.INI", "Config/Keys.cfg", "maps/castle.map"};
  const Json& files = tree.manifest.at("files");
  ASSERT_EQ(files.size(), tree.index.size());
  std::size_t marked = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string path = files[i].at("path");
    SCOPED_TRACE(path);
    const IndexLine& line = tree.index[i];
    ASSERT_EQ(line.path, path);
    if (players.count(path) != 0) {
      ++marked;
      EXPECT_EQ(files[i].at("player_file"), true);
      EXPECT_EQ(line.player, std::optional<std::string>("1"));
    } else {
      EXPECT_FALSE(files[i].contains("player_file"));
      EXPECT_EQ(line.player, std::nullopt);
    }
    EXPECT_EQ(line.critical, path == "engine.exe" || path == "data/ui/icons/a.dds" ? "1" : "0");
  }
  EXPECT_EQ(marked, players.size());
}

TEST_F(PublishTest, IdenticalChunksAreStoredOnce) {
  test::publish_client(client_, out_, "1.0.0", {"--chunk-size", std::to_string(kChunk)});
  const ServiceTree tree = read_tree(out_);
  std::map<std::string, Json> by_path;
  std::set<std::string> urls;
  for (const Json& file : tree.manifest.at("files")) {
    by_path[file.at("path")] = file;
    for (const Json& chunk : file.at("chunks")) urls.insert(chunk.at("url"));
  }
  EXPECT_EQ(by_path["data/copy1.bin"].at("chunks"), by_path["data/copy2.bin"].at("chunks"));
  std::size_t stored = 0;
  for (const auto& entry : fs::recursive_directory_iterator(out_ + "/chunks")) {
    if (entry.is_regular_file()) ++stored;
  }
  EXPECT_EQ(stored, urls.size());
}

// Cut where the content says: every file rebuilds from its chunks, each chunk within the sizes
// (the last of a file may be shorter), and the manifest names the method and sizes for launchers.
TEST_F(PublishTest, ContentDefinedChunksAreNamedInTheManifest) {
  test::publish_client(client_, out_, "1.0.0",
                       {"--chunking", "cdc", "--chunk-min", "1024", "--chunk-avg", "4096",
                        "--chunk-max", "16384"});
  const ServiceTree tree = read_tree(out_);
  EXPECT_EQ(tree.manifest.at("chunking"),
            (Json{{"method", "quor-fastcdc-2020-v2"}, {"min", 1024}, {"avg", 4096}, {"max", 16384}}));
  const std::map<std::string, std::string> expected = client_files();
  for (const Json& file : tree.manifest.at("files")) {
    const std::string path = file.at("path");
    EXPECT_EQ(assemble(out_, file), expected.at(path)) << path;
    const Json& chunks = file.at("chunks");
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_LE(chunks[i].at("raw_size").get<std::uint64_t>(), 16384u) << path;
      if (i + 1 < chunks.size()) {
        EXPECT_GE(chunks[i].at("raw_size").get<std::uint64_t>(), 1024u) << path;
      }
    }
  }
  // Fixed chunks, asked for by name or by a --chunk-size alone as before cdc was the default:
  // the manifest is as it always was.
  for (const auto& args : {std::vector<std::string>{"--chunk-size", std::to_string(kChunk)},
                           std::vector<std::string>{"--chunking", "fixed"}}) {
    const std::string fixed = root_ / ("fixed" + args[0]);
    test::publish_client(client_, fixed, "1.0.0", args);
    EXPECT_FALSE(read_tree(fixed).manifest.contains("chunking")) << args[0];
  }
  // Nothing said: content-defined chunks of the default sizes.
  const std::string plain = root_ / "plain";
  test::publish_client(client_, plain, "1.0.0");
  EXPECT_EQ(read_tree(plain).manifest.at("chunking"),
            (Json{{"method", "quor-fastcdc-2020-v2"}, {"min", 65536}, {"avg", 262144},
                  {"max", 1048576}}));
}

// The same input gives the same tree, but for what says when it was signed: the release's
// expiry (and so its signature and its hash in the record).
TEST_F(PublishTest, SameInputGivesByteIdenticalTrees) {
  const auto without_signing_time = [](const std::string& out) {
    auto contents = tree_contents(out);
    Json release = Json::parse(contents.at("release.json"));
    EXPECT_TRUE(release.contains("expires"));
    release.erase("expires");
    contents["release.json"] = release.dump();
    contents.erase("release.json.sig");
    Json history = Json::parse(contents.at("docs/history.json"));
    for (Json& record : history.at("releases")) record.erase("release_sha256");
    contents["docs/history.json"] = history.dump();
    return contents;
  };
  const std::string second = root_ / "second";
  test::publish_client(client_, out_, "1.0.0", {"--chunk-size", "100000"});
  test::publish_client(client_, second, "1.0.0", {"--chunk-size", "100000"});
  const auto first_tree = without_signing_time(out_);
  EXPECT_EQ(first_tree, without_signing_time(second));
  EXPECT_EQ(first_tree.count("release.json.tmp"), 0u);
  // Without an expiry the trees are byte-identical.
  const std::string third = root_ / "third", fourth = root_ / "fourth";
  test::publish_client(client_, third, "1.0.0", {"--chunk-size", "100000", "--expires-in", "never"});
  test::publish_client(client_, fourth, "1.0.0", {"--chunk-size", "100000", "--expires-in", "never"});
  EXPECT_EQ(tree_contents(third), tree_contents(fourth));
}

TEST_F(PublishTest, PreviousTreeKeepsVersionsOfUnchangedFiles) {
  const std::string v1 = root_ / "v1", v2 = root_ / "v2", v3 = root_ / "v3";
  test::publish_client(client_, v1, "1.0.0");
  std::string changed = test::fixture_content(200000, 3);
  changed[100] ^= 0x55;  // same size, different digest
  test::write_file(client_ + "/maps/castle.map", changed);
  test::write_file(client_ + "/engine.exe", test::fixture_content(300001, 1));  // grown
  test::write_file(client_ + "/maps/new.map", "new");
  test::publish_client(client_, v2, "1.1.0", {"--previous", v1});
  test::write_file(client_ + "/empty.txt", "now with content");
  test::publish_client(client_, v3, "1.2.0", {"--previous", v2});

  std::map<std::string, std::string> v2_versions, v3_versions;
  const ServiceTree second = read_tree(v2), third = read_tree(v3);
  for (const Json& f : second.manifest.at("files")) v2_versions[f.at("path")] = f.at("v");
  for (const IndexLine& line : third.index) v3_versions[line.path] = line.v;
  EXPECT_EQ(v2_versions["maps/castle.map"], "1.1.0");
  EXPECT_EQ(v2_versions["engine.exe"], "1.1.0");
  EXPECT_EQ(v2_versions["maps/new.map"], "1.1.0");
  EXPECT_EQ(v2_versions["data/copy1.bin"], "1.0.0");
  EXPECT_EQ(v2_versions["empty.txt"], "1.0.0");
  EXPECT_EQ(v3_versions["data/copy1.bin"], "1.0.0") << "kept across two releases";
  EXPECT_EQ(v3_versions["maps/castle.map"], "1.1.0");
  EXPECT_EQ(v3_versions["empty.txt"], "1.2.0");
}

TEST_F(PublishTest, ChangelogIsPublishedAsWrittenOrGenerated) {
  test::publish_client(client_, out_, "1.0.0");
  const Json generated = Json::parse(read_tree(out_).changelog_bytes);
  EXPECT_EQ(generated.at("latest"), "1.0.0");
  ASSERT_EQ(generated.at("entries").size(), 1u);
  EXPECT_EQ(generated["entries"][0].at("version"), "1.0.0");
  EXPECT_EQ(generated["entries"][0].at("title"), "Release 1.0.0");
  EXPECT_EQ(generated["entries"][0].at("highlights"), Json::array());

  const std::string written =
      "{ \"latest\": \"1.0.1\",\r\n  \"entries\": [ {\"version\": \"1.0.1\", \"title\": \"Caf\xc3\xa9\"} ] }\n";
  test::write_file(root_ / "notes.json", written);
  test::publish_client(client_, out_, "1.0.1", {"--changelog", root_ / "notes.json"});
  EXPECT_EQ(read_tree(out_).changelog_bytes, written);
}

TEST_F(PublishTest, ReleaseCarriesMirrorsNoticeAndTheLinuxLauncher) {
  const std::string launcher = test::fixture_content(50000, 9);
  test::write_file(root_ / "Quor_Launcher", launcher);
  test::publish_client(client_, out_, "1.0.0",
                       {"--mirror", "https://m1.example/patch", "--mirror",
                        "http://203.0.113.7/patch", "--urgent-notice", "Maintenance at 18:00",
                        "--launcher", root_ / "Quor_Launcher", "--launcher-version", "2.2.0",
                        "--launcher-url", "https://patch.example/launcher/linux-x64/Quor_Launcher"});
  const Json release = read_tree(out_).release;
  EXPECT_EQ(release.at("mirrors"),
            Json::array({"https://m1.example/patch", "http://203.0.113.7/patch"}));
  EXPECT_EQ(release.at("urgent_notice"), "Maintenance at 18:00");
  EXPECT_EQ(release.at("launcher_version_linux"), "2.2.0");
  EXPECT_EQ(release.at("launcher_url_linux"),
            "https://patch.example/launcher/linux-x64/Quor_Launcher");
  EXPECT_EQ(release.at("launcher_sha256_linux"), sha256(launcher));
  for (const char* windows_member : {"launcher_version", "launcher_url", "launcher_sha256"}) {
    EXPECT_FALSE(release.contains(windows_member)) << windows_member;
  }
  const std::string copy = out_ + "/launcher/linux-x64/Quor_Launcher";
  EXPECT_EQ(test::read_file(copy), launcher);
  struct stat info {};
  ASSERT_EQ(stat(copy.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
}

TEST_F(PublishTest, ReleaseSignatureFailsUnderAnotherKey) {
  test::publish_client(client_, out_, "1.0.0");
  patch::ServiceSettings other = test::test_service_settings();
  other.release_public_key[31] ^= 1;
  ScopedServiceSettings scoped(other);
  EXPECT_FALSE(verifies(test::read_file(out_ + "/release.json"),
                        test::read_file(out_ + "/release.json.sig")));
}

TEST(PublishKeygen, WritesAPrivateKeyThatSignsForThePrintedPublicKey) {
  test::TempDir root;
  const std::string key = root / "release.pem";
  const RunResult made = run({"keygen", key});
  ASSERT_EQ(made.code, 0) << made.err;
  ASSERT_EQ(made.out.size(), 65u);
  EXPECT_EQ(made.out.back(), '\n');
  const std::string public_hex = made.out.substr(0, 64);
  EXPECT_TRUE(is_lower_hex(public_hex));
  struct stat info {};
  ASSERT_EQ(stat(key.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(test::read_file(key).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

  test::make_client(root / "client", {{"engine.exe", 1000, 1}});
  const RunResult built = run({"build", "--key", key, "--client", root / "client", "--out",
                               root / "out", "--game-version", "1.0.0"});
  ASSERT_EQ(built.code, 0) << built.err;
  patch::ServiceSettings settings = test::test_service_settings();
  std::vector<std::uint8_t> raw;
  ASSERT_TRUE(decode_hex(public_hex, raw));
  std::copy(raw.begin(), raw.end(), settings.release_public_key.begin());
  ScopedServiceSettings scoped(settings);
  EXPECT_TRUE(verifies(test::read_file(root / "out/release.json"),
                       test::read_file(root / "out/release.json.sig")));
}

TEST(PublishKeygen, NeverOverwritesAnExistingFile) {
  test::TempDir root;
  const std::string key = root / "release.pem";
  test::write_file(key, "precious");
  const RunResult again = run({"keygen", key});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find(key), std::string::npos) << again.err;
  EXPECT_EQ(test::read_file(key), "precious");
  EXPECT_FALSE(test::file_exists(key + ".tmp"));
}

TEST(PublishUsage, WrongCommandLinesExitWithTwo) {
  test::TempDir root;
  const std::string key = test::test_key_pair().private_key_file;
  const std::vector<std::string> base = {"build", "--key", key, "--client", root / "c", "--out",
                                         root / "o", "--game-version", "1.0.0"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{}, "missing command"},
      {{"publish"}, "unknown command: publish"},
      {{"keygen"}, "keygen takes exactly one argument"},
      {{"keygen", "a", "b"}, "keygen takes exactly one argument"},
      {{"build", "--key", key, "--client", root / "c", "--out", root / "o"}, "missing --game-version"},
      {{"build", "--game-version", "1", "--client", root / "c", "--out", root / "o"}, "missing --key"},
      {with({"--bogus", "1"}), "unknown option for build: --bogus"},
      {with({"--chunk-size"}), "--chunk-size needs a value"},
      {with({"--chunk-size", "0"}), "--chunk-size must be 1 to 67108864"},
      {with({"--chunk-size", "67108865"}), "--chunk-size must be 1 to 67108864"},
      {with({"--chunk-size", "64k"}), "--chunk-size needs a whole number"},
      {with({"--chunk-size", "-5"}), "--chunk-size needs a whole number"},
      {with({"--chunking", "rabin"}), "--chunking must be fixed or cdc, not: rabin"},
      {with({"--chunking", "cdc", "--chunk-min", "63"}), "at least 64 bytes"},
      {with({"--chunking", "cdc", "--chunk-avg", "100"}), "256 bytes to 16 MiB"},
      {with({"--chunking", "cdc", "--chunk-max", "67108865"}), "at most 64 MiB"},
      {with({"--chunking", "cdc", "--chunk-min", "300000"}), "must grow from minimum"},
      {with({"--chunking", "cdc", "--chunk-avg", "4k"}), "--chunk-avg needs a whole number"},
      {with({"--chunk-size", "65536", "--chunk-avg", "65536"}), "not both"},
      {with({"--chunking", "cdc", "--chunk-size", "65536"}), "--chunk-size is for --chunking fixed"},
      {with({"--chunking", "fixed", "--chunk-max", "65536"}), "are for --chunking cdc"},
      {with({"--level", "0"}), "--level must be 1 to 22"},
      {with({"--level", "23"}), "--level must be 1 to 22"},
      {with({"--keep", "0"}), "--keep must be at least 1"},
      {with({"--keep", "all"}), "--keep needs a whole number"},
      {with({"--expires-in", "0"}), "--expires-in must be 1 to 3650 days, or never"},
      {with({"--expires-in", "3651"}), "--expires-in must be 1 to 3650 days, or never"},
      {with({"--expires-in", "soon"}), "--expires-in needs a whole number"},
      {{"resign", "--key", key}, "missing --out"},
      {{"resign", "--key", key, "--out", root / "o", "--game-version", "1"},
       "unknown option for resign: --game-version"},
      {with({"--windows-names", "yes"}), "--windows-names must be refuse or allow, not: yes"},
      {with({"--game-version", "2"}), "--game-version given twice"},
      {with({"--mirror", "ftp://x/patch"}), "--mirror must start with http:// or https://"},
      {with({"--critical", "../x"}), "--critical path is not a client path"},
      {with({"--player-file", "/etc/x"}), "--player-file path is not a client path"},
      {with({"--player-file", ".quor_version"}), "--player-file path is not a client path"},
      {with({"--launcher", "/bin/true"}), "go together"},
      {with({"--windows-launcher", "/bin/true"}), "go together"},
      {with({"--windows-launcher", "/bin/true", "--windows-launcher-version", "2.1.9",
             "--windows-launcher-url", "ftp://x/Quor_Launcher.exe"}),
       "--windows-launcher-url must start with http:// or https://"},
      {with({"--launcher", "/bin/true", "--launcher-version", "2", "--launcher-url", "launcher"}),
       "--launcher-url must start with http:// or https://"},
      {{"build", "--key", key, "--client", root / "c", "--out", root / "c/out", "--game-version", "1"},
       "--out must not be the client folder or inside it"},
      {{"build", "--key", key, "--client", root / "c", "--out", root / "o", "--game-version", "a\tb"},
       "must not contain a tab"},
  };
  for (const Case& c : cases) {
    const RunResult result = run(c.args);
    EXPECT_EQ(result.code, 2) << c.message;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("usage:"), std::string::npos) << c.message;
  }
  EXPECT_FALSE(test::file_exists(root / "o")) << "a refused command writes nothing";
}

TEST(PublishFailures, BadInputIsNamedAndNothingIsPublished) {
  test::TempDir root;
  const std::string key = test::test_key_pair().private_key_file;
  test::make_client(root / "client", {{"engine.exe", 1000, 1}, {"data/a.pk", 500, 2}});
  test::write_file(root / "broken.json", "{\"latest\": ");
  test::write_file(root / "array.json", "[1]");
  test::write_file(root / "not_a_key.pem", "hello");
  test::write_file(root / "linked/engine.exe", "x");
  fs::create_symlink(root / "linked/engine.exe", root / "linked/alias.exe");
  test::write_file(root / "client_with_key/engine.exe", "x");
  test::write_file(root / "client_with_key/key.pem", test::read_file(key));
  // Names the launcher would refuse where letter case does not count.
  test::write_file(root / "marker_case/.QUOR_VERSION", "1.0.0");
  test::write_file(root / "lock_case/.Quor_Lock", "");
  test::write_file(root / "lock_folder/.quor_lock/x.pk", "x");
  test::write_file(root / "twins/Data/a.pk", "x");
  test::write_file(root / "twins/data/a.pk", "y");
  test::write_file(root / "file_and_folder/Maps", "x");
  test::write_file(root / "file_and_folder/maps/x.map", "y");
  auto build = [&](const std::string& client, std::vector<std::string> extra,
                   const std::string& key_file) {
    std::vector<std::string> args = {"build", "--key", key_file, "--client", client, "--out",
                                     root / "out", "--game-version", "1.0.0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    std::string names;
    int code;
  };
  // Every case below but the last fails before the tree is looked at.
  test::write_file(root / "out/docs/history.json", "{\"releases\": [");
  const std::vector<Case> cases = {
      {build(root / "missing", {}, key), root / "missing", 1},
      {build(root / "client", {"--changelog", root / "broken.json"}, key), root / "broken.json", 1},
      {build(root / "client", {"--changelog", root / "array.json"}, key), root / "array.json", 1},
      {build(root / "client", {"--changelog", root / "none.json"}, key), root / "none.json", 1},
      {build(root / "client", {"--previous", root / "nowhere"}, key), root / "nowhere", 1},
      {build(root / "client", {"--critical", "maps/x.map"}, key), "maps/x.map", 1},
      {build(root / "client", {"--player-file", "setting.ini"}, key),
       "--player-file names no file of the client: setting.ini", 1},
      {build(root / "client", {"--player-file", "ENGINE.exe"}, key),
       "a player's file cannot be critical, which launchers always check: engine.exe", 1},
      {build(root / "client", {"--player-file", "data/a.pk", "--critical", "data/A.pk"}, key),
       "a player's file cannot be critical, which launchers always check: data/a.pk", 1},
      {build(root / "client", {}, root / "not_a_key.pem"), root / "not_a_key.pem", 1},
      {build(root / "client", {}, root / "no_key.pem"), root / "no_key.pem", 1},
      {build(root / "linked", {}, key), "alias.exe", 1},
      {build(root / "linked/", {}, key), root / "linked/alias.exe", 1},
      {build(root / "marker_case", {}, key), "own names): " + root / "marker_case/.QUOR_VERSION",
       1},
      {build(root / "lock_case", {}, key), "own names): " + root / "lock_case/.Quor_Lock", 1},
      {build(root / "lock_folder", {}, key),
       "own names): " + root / "lock_folder/.quor_lock/x.pk", 1},
      {build(root / "twins", {}, key), "letter case): " + root / "twins/data/a.pk", 1},
      {build(root / "file_and_folder", {}, key),
       "letter case): " + root / "file_and_folder/maps/x.map", 1},
      {build(root / "client_with_key", {}, root / "client_with_key/key.pem"), "key.pem", 2},
      {build(root / "client", {"--launcher", root / "absent", "--launcher-version", "2",
                               "--launcher-url", "https://x/l"}, key),
       root / "absent", 1},
      {build(root / "client", {}, key), root / "out/docs/history.json", 1},
  };
  for (const Case& c : cases) {
    const RunResult result = run(c.args);
    EXPECT_EQ(result.code, c.code) << c.names << ": " << result.err;
    EXPECT_NE(result.err.find(c.names), std::string::npos) << result.err;
    EXPECT_FALSE(test::file_exists(root / "out/release.json")) << c.names;
  }
}

// Writes `bytes` into the FIFO `path` once something opens it for reading, on a thread of its own.
class FifoFeeder {
 public:
  FifoFeeder(std::string path, std::string bytes)
      : path_(std::move(path)), thread_([this, bytes = std::move(bytes)] {
          // A reader that closes before the bytes are written must not end the test's process.
          sigset_t pipe_signal;
          sigemptyset(&pipe_signal);
          sigaddset(&pipe_signal, SIGPIPE);
          pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
          const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
          if (fd < 0) return;
          [[maybe_unused]] const ssize_t written = ::write(fd, bytes.data(), bytes.size());
          ::close(fd);
        }) {}
  // Opens the FIFO for reading itself, so that a feeder nobody read from is let go.
  ~FifoFeeder() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    thread_.join();
    if (fd >= 0) ::close(fd);
  }

 private:
  std::string path_;
  std::thread thread_;
};

// The attack on a client folder another user may write: once the publisher has listed it, and
// while it reads the first (large) file, an entry it listed is replaced by a link to the
// operator's key, by a FIFO that a writer feeds, or (a folder) by a link to a folder of the other
// user's; or the file being read grows, shrinks or is written. The build is refused with a
// message naming the entry, and nothing the entry now leads to reaches the tree. The client folder
// itself moved aside and replaced by a link changes nothing: the folder listed is the one read.
TEST(PublishFailures, AnEntrySwappedAfterTheListingIsRefusedNeverFollowed) {
  const ScopedServiceSettings settings{test::test_service_settings()};
  const std::string key = test::test_key_pair().private_key_file;
  const std::string theirs_text = "-----BEGIN PRIVATE KEY----- of another user\n";
  std::optional<FifoFeeder> feeder;
  struct Case {
    const char* name;
    // Done at the first read of a.bin, with the client folder and a folder outside it.
    std::function<void(const std::string& client, const std::string& outside)> swap;
    std::string refusal;  // the message's end, after the client folder; empty: published
  };
  const std::vector<Case> cases = {
      {"a link to the key over a file listed",
       [&](const std::string& client, const std::string& outside) {
         fs::create_symlink(key, outside + "/link");
         fs::rename(outside + "/link", client + "/zz_notes.txt");
       },
       "symbolic links cannot be published (replace it by the file): $/zz_notes.txt"},
      {"a FIFO over a file listed",
       [&](const std::string& client, const std::string& outside) {
         ASSERT_EQ(::mkfifo((outside + "/fifo").c_str(), 0600), 0);
         fs::rename(outside + "/fifo", client + "/zz_notes.txt");
         feeder.emplace(client + "/zz_notes.txt", theirs_text);
       },
       "not a regular file: $/zz_notes.txt"},
      {"a file listed removed", [](const std::string& client, const std::string&) {
         fs::remove(client + "/zz_notes.txt");
       },
       "file removed while the client was being published: $/zz_notes.txt"},
      {"a link to a folder over a folder listed",
       [&](const std::string& client, const std::string& outside) {
         fs::rename(client + "/data", outside + "/moved");
         fs::create_directory_symlink(outside + "/theirs", client + "/data");
       },
       "symbolic links cannot be published (replace it by the file): $/data"},
      {"the file read grows", [](const std::string& client, const std::string&) {
         std::ofstream(client + "/a.bin", std::ios::binary | std::ios::app) << "x";
       },
       "file changed while it was being published: $/a.bin"},
      {"the file read shrinks", [](const std::string& client, const std::string&) {
         fs::resize_file(client + "/a.bin", 1500000);
       },
       "file changed while it was being published: $/a.bin"},
      {"the file read is written where it is", [](const std::string& client, const std::string&) {
         const int fd = ::open((client + "/a.bin").c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(::pwrite(fd, "X", 1, 0), 1);
         ::close(fd);
       },
       "file changed while it was being published: $/a.bin"},
      {"the file read renamed over by another",
       [](const std::string& client, const std::string& outside) {
         fs::rename(outside + "/theirs/a.bin", client + "/a.bin");
       },
       ""},
      {"the client folder itself swapped for a link",
       [](const std::string& client, const std::string& outside) {
         fs::rename(client, outside + "/client_moved");
         fs::create_directory_symlink(outside + "/theirs", client);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    const std::string client = root / "client", outside = root / "outside";
    const std::string big = test::fixture_content(3 << 20, 1);
    test::write_file(client + "/a.bin", big);
    test::write_file(client + "/data/map.pk", "the realm's map");
    test::write_file(client + "/zz_notes.txt", "notes");
    test::write_file(outside + "/theirs/map.pk", theirs_text);
    test::write_file(outside + "/theirs/a.bin", theirs_text);
    test::write_file(outside + "/theirs/zz_notes.txt", theirs_text);
    // Long ago: a write now gives the file another time, however coarse the clock.
    fs::last_write_time(client + "/a.bin", fs::file_time_type::clock::now() - std::chrono::hours(48));
    bool swapped = false;
    platform::testing::set_io_hook([&](platform::testing::IoOperation operation,
                                       const std::string& path) {
      if (operation == platform::testing::IoOperation::read && path == client + "/a.bin" &&
          !swapped) {
        swapped = true;
        c.swap(client, outside);
      }
      return 0;
    });
    const RunResult result = run({"build", "--key", key, "--client", client, "--out",
                                  root / "out", "--game-version", "1.0.0"});
    platform::testing::set_io_hook({});
    feeder.reset();
    EXPECT_TRUE(swapped);
    // Neither the key nor the other user's bytes are in the tree, even as an unnamed chunk.
    for (const std::string& secret : {test::read_file(key), theirs_text}) {
      const std::string digest = sha256(secret);
      EXPECT_FALSE(test::file_exists(root / "out/chunks/" + digest.substr(0, 2) + "/" + digest +
                                     ".zst"));
    }
    if (c.refusal.empty()) {
      ASSERT_EQ(result.code, 0) << result.err;
      const ServiceTree tree = read_tree(root / "out");
      ASSERT_EQ(tree.index.size(), 3u);
      EXPECT_EQ(tree.index[0].sha256, sha256(big));
      EXPECT_EQ(tree.index[1].sha256, sha256("the realm's map"));
      continue;
    }
    std::string refusal = c.refusal;
    refusal.replace(refusal.find('$'), 1, client);
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.err.find(refusal), std::string::npos) << result.err;
    EXPECT_FALSE(test::file_exists(root / "out/release.json"));
  }
}

// A realm's players are on Windows: a name Windows cannot store as written is refused, with the
// name and the reason, and nothing is published. Names that merely look close are published.
TEST(PublishFailures, NamesWindowsCannotStoreAreRefused) {
  const std::string key = test::test_key_pair().private_key_file;
  struct Case {
    std::string rel;
    std::string refused;  // the part named in the message; empty: published
    std::string reason;   // part of the reason given, when the case is about it
  };
  const std::string device = "it names a device (CON, PRN, AUX, NUL, COM1-9, LPT1-9)";
  const std::string blanks_dropped = device + " once Windows drops the blanks before its dot";
  const std::string short_name = "it has the form of an 8.3 short name";
  const Case cases[] = {
      {"CON", "CON", device},
      {"data/aux.txt", "aux.txt", device},
      {"data/Com1/x.pk", "Com1", device},
      {"lpt9.log", "lpt9.log", device},
      {"nul.tar.gz", "nul.tar.gz", device},
      {"con..txt", "con..txt", device},
      {"nul .dat", "nul .dat", blanks_dropped},
      {"data/aux . txt", "aux . txt", blanks_dropped},
      {"COM1 .x", "COM1 .x", blanks_dropped},
      {"_QUO~Q4P/foo.bin", "_QUO~Q4P", short_name},
      {"PROGRA~1/x.pk", "PROGRA~1", short_name},
      {"data/ABC~12.TXT", "ABC~12.TXT", short_name},
      {"x~1", "x~1", short_name},
      {"data/a.", "a.", "it ends in a dot or a blank"},
      {"trailing blank /x.pk", "trailing blank ", "it ends in a dot or a blank"},
      {"what?.pk", "what?.pk", ""},
      {"a*b", "a*b", ""},
      {"q\"uote", "q\"uote", ""},
      {"pipe|d", "pipe|d", ""},
      {"lt<gt>", "lt<gt>", ""},
      {"bell\x07.pk", "bell\x07.pk", ""},
      {"console.exe", "", ""},
      {"COM10", "", ""},
      {"COM0", "", ""},
      {"data/lpt0.log", "", ""},
      {"data/auxiliary.pak", "", ""},
      {" leading.pk", "", ""},
      {"a.b", "", ""},
      {"nul_.dat", "", ""},
      {"a~b.txt", "", ""},
      {"~1abc", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    test::TempDir root;
    test::make_client(root / "client", {{"engine.exe", 100, 1}});
    test::write_file(root / ("client/" + c.rel), "x");
    const std::vector<std::string> args = {"build", "--key", key, "--client", root / "client",
                                           "--out", root / "out", "--game-version", "1.0.0"};
    const RunResult result = run(args);
    if (c.refused.empty()) {
      EXPECT_EQ(result.code, 0) << result.err;
      continue;
    }
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.err.find("Windows cannot store '" + c.refused + "' as named: " + c.reason),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(root / ("client/" + c.rel)), std::string::npos) << result.err;
    EXPECT_FALSE(test::file_exists(root / "out/release.json"));
    // A realm without Windows players may still publish it.
    std::vector<std::string> allowed = args;
    allowed.insert(allowed.end(), {"--windows-names", "allow"});
    EXPECT_EQ(run(allowed).code, 0);
  }
}

// Two names that Windows (and Wine) take for one file make every launcher refuse the release,
// on Linux too: refused with the name, realm with Windows players or not. Letters fold as Windows
// folds them, not ASCII alone; a letter that folds into two ("ß" and "SS") is a name of its own.
TEST(PublishFailures, NamesWindowsTakesForOneFileAreRefusedForEveryRealm) {
  const std::string key = test::test_key_pair().private_key_file;
  struct Case {
    std::vector<std::string> rels;
    std::string refusal;  // the reason and the path the refusal names; empty: published
  };
  const std::string same = "(names the same file as ";
  const std::string in_case = " in another letter case): ";
  const Case cases[] = {
      {{"\xC3\x84.dat", "\xC3\xA4.dat"}, same + "\xC3\x84.dat" + in_case + "\xC3\xA4.dat"},  // Ä, ä
      {{"data/\xCE\xA3.pk", "data/\xCF\x83.pk"},                                  // Σ, σ
       same + "data/\xCE\xA3.pk" + in_case + "data/\xCF\x83.pk"},
      {{"\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD0\xB0.map",                         // Карта, карта
        "\xD0\xBA\xD0\xB0\xD1\x80\xD1\x82\xD0\xB0.map"},
       same + "\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD0\xB0.map" + in_case +
           "\xD0\xBA\xD0\xB0\xD1\x80\xD1\x82\xD0\xB0.map"},
      {{"\xC3\x84", "\xC3\xA4/x.pk"},                                             // file, folder
       "(inside a file of the same name in another letter case): \xC3\xA4/x.pk"},
      {{"\xC3\x9F.dat", "SS.dat"}, ""},                                             // ß
      {{"\xC4\xB1.dat", "I.dat"}, ""},                                              // dotless ı
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rels.front());
    test::TempDir root;
    test::make_client(root / "client", {{"engine.exe", 100, 1}});
    for (const std::string& rel : c.rels) test::write_file(root / ("client/" + rel), rel);
    for (const bool allow : {false, true}) {
      std::vector<std::string> args = {"build", "--key", key, "--client", root / "client",
                                       "--out", root / "out", "--game-version", "1.0.0"};
      if (allow) args.insert(args.end(), {"--windows-names", "allow"});
      const RunResult result = run(args);
      if (c.refusal.empty()) {
        EXPECT_EQ(result.code, 0) << result.err;
        continue;
      }
      EXPECT_EQ(result.code, 1) << "allow: " << allow;
      // The path is named in full: the refusal ends with the client folder and then the path.
      const std::string client_folder = root / "client/";
      const std::size_t path_at = c.refusal.rfind(": ") + 2;
      const std::string refusal =
          c.refusal.substr(0, path_at) + client_folder + c.refusal.substr(path_at);
      EXPECT_NE(result.err.find(refusal), std::string::npos) << result.err;
      EXPECT_FALSE(test::file_exists(root / "out/release.json"));
    }
  }
}

TEST(PublishBinary, RunsAsACommand) {
  test::TempDir root;
  const test::ProcessOutput keygen =
      test::run_process(QUOR_PUBLISH_BINARY, {"keygen", root / "k.pem"});
  EXPECT_EQ(keygen.exit_code, 0) << keygen.err;
  EXPECT_EQ(keygen.out.size(), 65u);
  const test::ProcessOutput usage = test::run_process(QUOR_PUBLISH_BINARY, {"build"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_NE(usage.err.find("usage:"), std::string::npos);
}

// ---- Rebuilding the tree that is being served ---------------------------------------------------

std::string content_name(const std::string& stem, const std::string& suffix,
                         const std::string& signed_bytes) {
  return "docs/" + stem + "-" + sha256(signed_bytes).substr(0, 16) + suffix;
}

const char* const kDocumentMembers[] = {"manifest_url", "manifest_zst_url", "verify_zst_url",
                                        "changelog_url"};

// The tree paths of the documents a release names, detached signatures included.
std::set<std::string> documents_of(const std::string& release_bytes) {
  const Json release = Json::parse(release_bytes);
  std::set<std::string> paths;
  for (const char* member : kDocumentMembers) paths.insert(release.at(member).get<std::string>());
  paths.insert(release.at("manifest_url").get<std::string>() + ".sig");
  paths.insert(release.at("changelog_url").get<std::string>() + ".sig");
  for (const char* member : {"manifest_deltas", "verify_deltas"}) {
    for (const Json& delta : release.value(member, Json::array())) {
      paths.insert(delta.at("url").get<std::string>());
    }
  }
  return paths;
}

// The document files in docs/ and the deltas in docs/deltas/, without the record of releases.
std::set<std::string> document_files(const std::string& out) {
  std::set<std::string> paths;
  for (const auto& entry : fs::directory_iterator(out + "/docs")) {
    const std::string name = entry.path().filename().string();
    if (name == "deltas") {
      for (const auto& delta : fs::directory_iterator(entry.path())) {
        paths.insert("docs/deltas/" + delta.path().filename().string());
      }
    } else if (name != "history.json") {
      paths.insert("docs/" + name);
    }
  }
  return paths;
}

// Identity and content of a file: a rewrite, even with the same bytes, gives a new inode.
struct FileStamp {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  std::string content;
  bool operator==(const FileStamp& o) const {
    return inode == o.inode && mtime_ns == o.mtime_ns && content == o.content;
  }
};

std::map<std::string, FileStamp> stamps(const std::string& dir) {
  std::map<std::string, FileStamp> result;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    struct stat info {};
    EXPECT_EQ(stat(entry.path().c_str(), &info), 0);
    result[fs::relative(entry.path(), dir).string()] = {
        info.st_ino, info.st_mtim.tv_sec * 1000000000ll + info.st_mtim.tv_nsec,
        test::read_file(entry.path().string())};
  }
  return result;
}

TEST_F(PublishTest, DocumentNamesFollowTheirContent) {
  const std::vector<std::string> args = {"--chunk-size", std::to_string(kChunk)};
  test::publish_client(client_, out_, "1.0.0", args);
  const ServiceTree first = read_tree(out_);
  test::write_file(root_ / "notes.json", R"({"latest":"1.0.0","entries":[]})");

  struct Case {
    const char* name;
    std::string version;
    std::vector<std::string> extra;
    std::function<void(const std::string& client)> change;
    std::set<std::string> renamed;
  };
  const std::set<std::string> file_list = {"manifest_url", "manifest_zst_url", "verify_zst_url"};
  const std::vector<Case> cases = {
      {"same input into another folder", "1.0.0", {}, nullptr, {}},
      {"another changelog", "1.0.0", {"--changelog", root_ / "notes.json"}, nullptr,
       {"changelog_url"}},
      {"one file changed",
       "1.0.0",
       {},
       [](const std::string& client) { test::write_file(client + "/empty.txt", "x"); },
       file_list},
      {"another version label", "1.0.1", {}, nullptr,
       {"manifest_url", "manifest_zst_url", "verify_zst_url", "changelog_url"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string client = root_ / ("client-" + std::to_string(i));
    const std::string out = root_ / ("service-" + std::to_string(i));
    fs::copy(client_, client, fs::copy_options::recursive);
    if (c.change) c.change(client);
    std::vector<std::string> extra = args;
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    test::publish_client(client, out, c.version, extra);
    const ServiceTree tree = read_tree(out);

    EXPECT_EQ(tree.release.at("manifest_url"), content_name("manifest", ".json", tree.manifest_bytes));
    EXPECT_EQ(tree.release.at("manifest_zst_url"),
              content_name("manifest", ".json.zst", tree.manifest_bytes));
    EXPECT_EQ(tree.release.at("verify_zst_url"),
              content_name("verify_index", ".tsv.zst", tree.index_bytes));
    EXPECT_EQ(tree.release.at("changelog_url"),
              content_name("changelog", ".json", tree.changelog_bytes));
    for (const char* member : kDocumentMembers) {
      EXPECT_EQ(tree.release.at(member) != first.release.at(member), c.renamed.count(member) > 0)
          << member;
    }
    EXPECT_EQ(document_files(out), documents_of(test::read_file(out + "/release.json")));
  }
}

// A tree rebuilt in place, release after release. Whatever --keep says, the documents of exactly
// the last releases stay, each still verifying against its own release's signatures, and every
// chunk object any of them named is still there.
TEST_F(PublishTest, KeepHoldsTheDocumentsOfTheLastReleases) {
  struct Case {
    std::vector<std::string> args;
    std::size_t kept;
  };
  const std::vector<Case> cases = {{{}, 3}, {{"--keep", "1"}, 1}, {{"--keep", "2"}, 2},
                                   {{"--keep", "5"}, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE("kept " + std::to_string(c.kept));
    const std::string out = root_ / ("service-keep-" + std::to_string(c.kept));
    std::vector<std::string> releases;  // release.json of each build, oldest first
    std::vector<Json> manifests;
    for (int build = 0; build < 4; ++build) {
      test::write_file(client_ + "/maps/castle.map", test::fixture_content(200000, 30 + build));
      if (build == 3) {
        // Left over by a build that stopped before its release.json, and a file of the operator.
        test::write_file(out + "/docs/manifest-0123456789abcdef.json", "{}");
        test::write_file(out + "/docs/notes.txt", "mine");
      }
      std::vector<std::string> args = {"--chunk-size", std::to_string(kChunk)};
      args.insert(args.end(), c.args.begin(), c.args.end());
      test::publish_client(client_, out, "1." + std::to_string(build) + ".0", args);
      releases.push_back(test::read_file(out + "/release.json"));
      manifests.push_back(read_tree(out).manifest);
    }

    std::set<std::string> expected = {"docs/notes.txt"};
    Json history = Json::array();
    for (std::size_t i = releases.size() - c.kept; i < releases.size(); ++i) {
      const std::set<std::string> named = documents_of(releases[i]);
      expected.insert(named.begin(), named.end());
      const ServiceTree tree = read_release(out, releases[i]);
      EXPECT_EQ(tree.manifest, manifests[i]);
      history.insert(history.begin(), Json{{"game_version", tree.release.at("game_version")},
                                           {"serial", i + 1},
                                           {"release_sha256", sha256(releases[i])},
                                           {"documents", documents_of(releases[i])}});
    }
    EXPECT_EQ(document_files(out), expected);
    // When each release took the place of the one before it: every one but the tree's first.
    Json recorded = Json::parse(test::read_file(out + "/docs/history.json")).at("releases");
    for (std::size_t i = 0; i < recorded.size(); ++i) {
      const std::size_t build = releases.size() - 1 - i;
      EXPECT_EQ(recorded[i].contains("served_since"), build > 0) << build;
      recorded[i].erase("served_since");
    }
    EXPECT_EQ(recorded, history);
    // Chunks are never removed: the oldest release still assembles.
    for (const Json& file : manifests.front().at("files")) {
      std::string content = assemble(out, file);
      EXPECT_EQ(sha256(content), file.at("sha256")) << file.at("path");
    }
  }
}

// What a web server sees of a tree while a verb changes it: the files put in place (renamed to
// their names) and removed, in the tree's top folder and in docs/, in order.
class TreeWatch {
 public:
  using Event = std::pair<std::string, std::string>;  // ("put" | "delete", tree path)

  explicit TreeWatch(const std::string& out) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    for (const std::string folder : {"", "docs/"}) {
      const int wd = inotify_add_watch(fd_, (out + "/" + folder).c_str(), IN_MOVED_TO | IN_DELETE);
      EXPECT_GE(wd, 0) << folder;
      folders_[wd] = folder;
    }
  }
  TreeWatch(const TreeWatch&) = delete;
  TreeWatch& operator=(const TreeWatch&) = delete;
  ~TreeWatch() { close(fd_); }

  // Everything seen since the last call.
  std::vector<Event> events() {
    std::vector<Event> seen;
    alignas(inotify_event) char buffer[65536];
    ssize_t length = 0;
    while ((length = read(fd_, buffer, sizeof buffer)) > 0) {
      for (char* at = buffer; at < buffer + length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        seen.emplace_back(event->mask & IN_DELETE ? "delete" : "put",
                          folders_[event->wd] + event->name);
        at += sizeof(inotify_event) + event->len;
      }
    }
    return seen;
  }

 private:
  int fd_;
  std::map<int, std::string> folders_;
};

// The place of the first event `kind` of `path`, -1 when there is none.
int position_of(const std::vector<TreeWatch::Event>& events, const std::string& kind,
                const std::string& path) {
  const auto it = std::find(events.begin(), events.end(), std::make_pair(kind, path));
  return it == events.end() ? -1 : static_cast<int>(it - events.begin());
}

// What a web server sees while a build runs over its tree: every new document in place before
// release.json.sig, release.json right after it, documents of dropped releases removed only once
// the new release.json is there, and nothing an earlier release names rewritten.
TEST_F(PublishTest, ReleaseIsReplacedAfterEveryDocumentAndBeforeAnyRemoval) {
  test::write_file(root_ / "notes.json", R"({"latest":"1.0.0","entries":[]})");
  const std::vector<std::string> args = {"--chunk-size", std::to_string(kChunk), "--changelog",
                                         root_ / "notes.json", "--keep", "1"};
  test::publish_client(client_, out_, "1.0.0", args);
  const std::string old_release = test::read_file(out_ + "/release.json");

  TreeWatch watch(out_);
  test::write_file(client_ + "/readme.txt", "changed");
  test::publish_client(client_, out_, "1.0.0", args);
  const std::vector<TreeWatch::Event> events = watch.events();
  const std::string new_release = test::read_file(out_ + "/release.json");
  ASSERT_NE(new_release, old_release);

  const auto position = [&](const std::string& kind, const std::string& path) {
    return position_of(events, kind, path);
  };
  const int sig = position("put", "release.json.sig");
  const int release = position("put", "release.json");
  ASSERT_GE(sig, 0);
  EXPECT_EQ(release, sig + 1);
  const std::set<std::string> old_docs = documents_of(old_release);
  const std::set<std::string> new_docs = documents_of(new_release);
  for (const std::string& doc : new_docs) {
    if (old_docs.count(doc) > 0) {
      EXPECT_EQ(position("put", doc), -1) << doc << " was rewritten";
    } else {
      const int put = position("put", doc);
      EXPECT_GE(put, 0) << doc;
      EXPECT_LT(put, sig) << doc;
    }
  }
  std::set<std::string> deleted;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].first != "delete") continue;
    deleted.insert(events[i].second);
    EXPECT_GT(static_cast<int>(i), release) << events[i].second;
  }
  std::set<std::string> dropped;
  for (const std::string& doc : old_docs) {
    if (new_docs.count(doc) == 0) dropped.insert(doc);
  }
  EXPECT_EQ(deleted, dropped);
  EXPECT_EQ(dropped.size(), 4u) << "the changelog is shared, the file list is not";
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The release's expiry, as Unix time.
std::int64_t expiry_of(const Json& release) {
  std::int64_t when = 0;
  EXPECT_TRUE(parse_rfc3339(release.at("expires").get<std::string>(), when));
  return when;
}

// Every release says how fresh it is: a serial one more than the tree (or the tree given with
// --previous) has used, kept in the record of releases too, and an expiry --expires-in days after
// it was signed (30 by default, never when asked).
TEST_F(PublishTest, EveryReleaseCarriesTheNextSerialAndAnExpiry) {
  struct Case {
    std::string out;
    std::vector<std::string> args;
    std::uint64_t serial;
    std::int64_t days;  // 0: no expiry
  };
  const std::string first = root_ / "first", moved = root_ / "moved";
  const std::vector<Case> cases = {
      {first, {}, 1, 30},
      {first, {"--expires-in", "7"}, 2, 7},
      {first, {"--expires-in", "never"}, 3, 0},
      // A tree made afresh from the last one goes on counting.
      {moved, {"--previous", first}, 4, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    const std::int64_t before = unix_now();
    test::publish_client(client_, c.out, "1.0.0", c.args);
    const std::int64_t after = unix_now();
    const Json release = read_tree(c.out).release;
    EXPECT_EQ(release.at("serial"), c.serial);
    if (c.days == 0) {
      EXPECT_FALSE(release.contains("expires"));
    } else {
      EXPECT_GE(expiry_of(release), before + c.days * 86400);
      EXPECT_LE(expiry_of(release), after + c.days * 86400);
    }
    const Json history = Json::parse(test::read_file(c.out + "/docs/history.json"));
    EXPECT_EQ(history.at("releases").at(0).at("serial"), c.serial);
  }
}

// resign: the served release again, with the next serial and a fresh expiry (or none) and every
// other member as it was, signed by the same key; nothing else in the tree is rewritten, the
// record names the new release in the place of the old one, and a web server sees the switch a
// build makes: the signature first, then the release it covers, then the record.
TEST_F(PublishTest, ResignRefreshesTheServedReleaseAndNothingElse) {
  const std::string key = test::test_key_pair().private_key_file;
  test::publish_client(client_, out_, "1.0.0", {"--expires-in", "2"});
  test::publish_client(client_, out_, "1.1.0", {"--expires-in", "2"});
  struct Case {
    std::string expires_in;
    std::uint64_t serial;
    std::int64_t days;  // 0: no expiry
  };
  const std::vector<Case> cases = {{"40", 3, 40}, {"never", 4, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_in);
    const Json old_release = read_tree(out_).release;
    auto before = stamps(out_);
    TreeWatch watch(out_);
    const RunResult resigned =
        run({"resign", "--key", key, "--out", out_, "--expires-in", c.expires_in});
    ASSERT_EQ(resigned.code, 0) << resigned.err;
    const std::vector<TreeWatch::Event> events = watch.events();
    const std::string said = "as serial " + std::to_string(c.serial) +
                             (c.days == 0 ? ", never expiring\n" : ", expiring ");
    EXPECT_NE(resigned.out.find(said), std::string::npos) << resigned.out;

    Json new_release = read_tree(out_).release;  // every signature checked
    EXPECT_EQ(new_release.at("serial"), c.serial);
    if (c.days == 0) {
      EXPECT_FALSE(new_release.contains("expires")) << new_release.dump();
    } else {
      EXPECT_GE(expiry_of(new_release), unix_now() + c.days * 86400 - 60);
      EXPECT_LE(expiry_of(new_release), unix_now() + c.days * 86400);
    }
    Json unchanged = new_release, was = old_release;
    for (Json* release : {&unchanged, &was}) {
      release->erase("serial");
      release->erase("expires");
    }
    EXPECT_EQ(unchanged, was);
    auto after = stamps(out_);
    for (const char* resigned_file : {"release.json", "release.json.sig", "docs/history.json"}) {
      before.erase(resigned_file);
      after.erase(resigned_file);
    }
    EXPECT_EQ(after, before);
    const int sig = position_of(events, "put", "release.json.sig");
    ASSERT_GE(sig, 0);
    EXPECT_EQ(position_of(events, "put", "release.json"), sig + 1);
    EXPECT_EQ(position_of(events, "put", "docs/history.json"), sig + 2);
    EXPECT_EQ(events.size(), 3u);
    const Json history = Json::parse(test::read_file(out_ + "/docs/history.json")).at("releases");
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history.at(0).at("serial"), c.serial);
    EXPECT_EQ(history.at(0).at("release_sha256"), sha256(test::read_file(out_ + "/release.json")));
    EXPECT_EQ(history.at(1).at("game_version"), "1.0.0");
  }
}

// resign never vouches for a release it cannot trust: none served, one signed by another key, or
// one changed since it was signed. The tree is left as it was.
TEST_F(PublishTest, ResignRefusesAReleaseItDidNotSign) {
  const std::string key = test::test_key_pair().private_key_file;
  const std::string other_key = root_ / "other.pem";
  ASSERT_EQ(run({"keygen", other_key}).code, 0);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string resign_key;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"nothing served", [&] { fs::remove_all(out_); }, key, "no release to re-sign"},
      {"another key", [] {}, other_key, "is not signed by this key"},
      {"changed since",
       [&] {
         std::string release = test::read_file(out_ + "/release.json");
         release.insert(release.find("\"game_version\""), "\"mirrors\": [\"http://evil\"], ");
         test::write_file(out_ + "/release.json", release);
       },
       key, "is not signed by this key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out_);
    test::publish_client(client_, out_, "1.0.0");
    c.prepare();
    const auto before = fs::exists(out_) ? tree_contents(out_) : std::map<std::string, std::string>{};
    const RunResult resigned = run({"resign", "--key", c.resign_key, "--out", out_});
    EXPECT_EQ(resigned.code, 1);
    EXPECT_NE(resigned.err.find(c.message), std::string::npos) << resigned.err;
    const auto after = fs::exists(out_) ? tree_contents(out_) : std::map<std::string, std::string>{};
    EXPECT_EQ(after, before);
  }
}

// A tree without the record (published before it existed, or the record was removed): the
// release being served is kept like a recorded one.
TEST_F(PublishTest, ServedReleaseIsKeptWithoutARecord) {
  test::publish_client(client_, out_, "1.0.0");
  const std::string served = test::read_file(out_ + "/release.json");
  fs::remove(out_ + "/docs/history.json");
  test::write_file(client_ + "/readme.txt", "changed");
  test::publish_client(client_, out_, "1.1.0");
  read_release(out_, served);
  const std::set<std::string> named = documents_of(served), present = document_files(out_);
  EXPECT_TRUE(std::includes(present.begin(), present.end(), named.begin(), named.end()));
}

// An unchanged rebuild signs the release anew (the next serial, a new expiry) and rewrites
// nothing else: no chunk, no document, not the launcher.
TEST_F(PublishTest, UnchangedRebuildInPlaceWritesOnlyTheRelease) {
  test::write_file(root_ / "Quor_Launcher", "launcher");
  const std::vector<std::string> args = {
      "--chunk-size",       std::to_string(kChunk), "--launcher",     root_ / "Quor_Launcher",
      "--launcher-version", "2.0.0",                "--launcher-url", "https://x.example/l",
      "--skip-url-check"};
  test::publish_client(client_, out_, "1.0.0", args);
  auto before = stamps(out_);
  test::publish_client(client_, out_, "1.0.0", args);
  auto after = stamps(out_);
  for (const char* resigned : {"release.json", "release.json.sig", "docs/history.json"}) {
    EXPECT_FALSE(after.at(resigned) == before.at(resigned)) << resigned;
    before.erase(resigned);
    after.erase(resigned);
  }
  EXPECT_EQ(after, before);
  EXPECT_EQ(read_tree(out_).release.at("serial"), 2);
}

// A launcher holding an earlier release checks each chunk object against that release's
// zst_sha256; a rebuild at another compression level must not replace the objects it names.
TEST_F(PublishTest, ChunkObjectsAlreadyServedAreNeverRewritten) {
  test::publish_client(client_, out_, "1.0.0", {"--chunk-size", std::to_string(kChunk)});
  std::map<std::string, FileStamp> chunks_before;
  for (const auto& [path, stamp] : stamps(out_)) {
    if (path.rfind("chunks/", 0) == 0) chunks_before[path] = stamp;
  }
  test::write_file(client_ + "/maps/new.map", test::fixture_content(90000, 40));
  test::publish_client(client_, out_, "1.1.0",
                       {"--chunk-size", std::to_string(kChunk), "--level", "19"});
  const auto after = stamps(out_);
  for (const auto& [path, stamp] : chunks_before) {
    ASSERT_EQ(after.count(path), 1u) << path;
    EXPECT_TRUE(after.at(path) == stamp) << path << " was rewritten";
  }
  const ServiceTree tree = read_tree(out_);
  for (const Json& file : tree.manifest.at("files")) {
    EXPECT_EQ(sha256(assemble(out_, file)), file.at("sha256")) << file.at("path");
  }
}

struct HttpReply {
  long status = 0;
  std::string body;
};

HttpReply http_get(const std::string& url, const std::string& range = "") {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
  if (!range.empty()) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                   +[](char* data, size_t size, size_t count, void* target) {
                     static_cast<std::string*>(target)->append(data, size * count);
                     return size * count;
                   });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  }
  curl_easy_cleanup(curl);
  return reply;
}

TEST_F(PublishTest, NginxServesTheTreeWithRanges) {
  test::publish_client(client_, out_, "1.0.0", {"--chunk-size", std::to_string(kChunk)});
  const ServiceTree tree = read_tree(out_);
  test::NginxServer server(out_);

  const HttpReply release = http_get(server.base_url() + "/release.json");
  EXPECT_EQ(release.status, 200);
  EXPECT_EQ(release.body, test::read_file(out_ + "/release.json"));
  const std::string url = tree.manifest.at("files")[0].at("chunks")[0].at("url");
  const std::string object = test::read_file(out_ + "/" + url);
  const HttpReply part = http_get(server.base_url() + "/" + url, "10-19");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, object.substr(10, 10));
  const HttpReply missing = http_get(server.base_url() + "/missing.json");
  EXPECT_EQ(missing.status, 404);

  EXPECT_EQ(server.request_count("/chunks/"), 1);
  EXPECT_EQ(server.request_count(), 3);
  EXPECT_EQ(server.body_bytes_sent(), release.body.size() + 10 + missing.body.size());
}

}  // namespace
}  // namespace quor::publish
