// The engine against a patch service that turns hostile: bodies without end, lying lengths,
// trickles, ranges and redirects that lead elsewhere, and documents signed with the realm's own
// key that name huge sizes, zip bombs, a million chunks, over-long, escaping and duplicate paths,
// paths of the launcher's own or inside another listed file, or an older release. Every run must end with its documented text or behaviour, leave the files
// it did not repair as they were, and write nothing outside the client folder and the data
// folder. Each run's time and peak memory are printed, not asserted.
//
// Transport faults come from a fault server that serves the published tree a route per file;
// crafted documents are served by nginx, so the memory printed is the engine's own.
#include <gtest/gtest.h>
#include <malloc.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"
#include "patch/held_documents.h"
#include "patch/sha256.h"
#include "publish.h"
#include "support/fault_http_server.h"
#include "support/realm_fixture.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"
#include "support/zstd_frames.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using patch::SyncResult;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr const char* kDamaged = "maps/castle.map";

std::string digest(const std::string& bytes) {
  return patch::sha256_hex(bytes.data(), bytes.size());
}

// ---- What a run costs ------------------------------------------------------------------------

std::uint64_t status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

struct RunCost {
  double seconds = 0;
  double peak_growth_mib = 0;  // highest resident size during the run over the size before it
};

// Runs `run` with the process's peak resident size reset just before, so the peak afterwards is
// the run's own (plus whatever the servers in this process held at the time).
SyncResult measured(const std::function<SyncResult()>& run, RunCost& cost) {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t before_kib = status_kib("VmRSS");
  const auto start = Clock::now();
  SyncResult result;
  try {
    result = run();
  } catch (const std::exception& error) {
    result.ok = false;
    result.error = std::string("exception: ") + error.what();
  }
  cost.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::uint64_t peak_kib = status_kib("VmHWM");
  cost.peak_growth_mib = peak_kib > before_kib ? (peak_kib - before_kib) / 1024.0 : 0.0;
  return result;
}

void print_cost(const std::string& name, const RunCost& cost, const SyncResult& run) {
  std::cout << "[hostile] " << name << ": " << static_cast<long long>(cost.seconds * 1000)
            << " ms, peak RSS +" << static_cast<long long>(cost.peak_growth_mib) << " MiB, "
            << (run.ok ? "ok " + run.game_version : "error: " + run.error.substr(0, 160))
            << std::endl;
}

// ---- The test's own view of the file system --------------------------------------------------

// Every entry under `root` except the named top-level folders, with what it is and its size.
std::map<std::string, std::string> listing(const std::string& root,
                                           const std::vector<std::string>& skipped) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    bool skip = false;
    for (const std::string& name : skipped) skip = skip || rel == name;
    if (skip) {
      it.disable_recursion_pending();
      continue;
    }
    const fs::file_status status = it->symlink_status();
    std::string what = std::to_string(static_cast<int>(status.type()));
    if (fs::is_regular_file(status)) what += " " + std::to_string(fs::file_size(it->path()));
    entries[rel] = what;
  }
  return entries;
}

// The digest of every file in the client folder outside the launcher's scratch folder, by
// relative path.
std::map<std::string, std::string> client_files(const std::string& client_dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : listing(client_dir, {".quor_staging"})) {
    const std::string path = client_dir + "/" + entry.first;
    if (fs::is_regular_file(fs::symlink_status(path))) files[entry.first] = digest(read_file(path));
  }
  return files;
}

// ---- The hostile service ---------------------------------------------------------------------

std::vector<FixtureFile> realm_files() { return small_client(); }

// A realm published with the test key and installed into the client folder, with one file
// damaged so that every run has something to repair. Its whole tree is also served by a fault
// server, one ranged route per file, which a case may turn hostile route by route.
class HostileService {
 public:
  HostileService() : realm_(realm_files()) {
    const SyncResult installed = realm_.sync();
    if (!installed.ok) throw std::runtime_error("install failed: " + installed.error);
    fs::resize_file(realm_.client(kDamaged), 1000);
    serve();
  }

  Realm& realm() { return realm_; }
  const Realm& realm() const { return realm_; }
  FaultHttpServer& server() { return server_; }

  // The fault server answers with the served tree as it is now.
  void serve() { serve_tree(server_, realm_.service("")); }
  static void serve_tree(FaultHttpServer& server, const std::string& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      const std::string rel = fs::relative(entry.path(), root).generic_string();
      server.set_route("/" + rel, ranged(ok_body(read_file(entry.path()))));
    }
  }
  // Crafted documents need no misbehaving peer: nginx serves them.
  void use_nginx() { base_url_ = realm_.base_url(); }
  const std::string& base_url() const { return base_url_; }

  std::string served(const std::string& rel) const { return read_file(realm_.service(rel)); }
  void answer(const std::string& rel, FaultResponse response) {
    server_.set_route("/" + rel, std::move(response));
  }

  Json manifest() const { return Json::parse(read_file(realm_.document("manifest_url"))); }
  Json damaged_entry() const { return entry_of(manifest(), kDamaged); }
  static Json entry_of(const Json& manifest, const std::string& path) {
    for (const Json& file : manifest["files"]) {
      if (file["path"] == path) return file;
    }
    throw std::runtime_error("not listed: " + path);
  }

  // Publishes `text` as the manifest under the test key; the release then offers only the plain
  // manifest, which therefore also serves as the file list.
  void publish_manifest_text(const std::string& text) {
    write_file(realm_.document("manifest_url"), text);
    realm_.resign(realm_.document_address("manifest_url"));
    realm_.edit_release([&](Json& release) {
      release.erase("manifest_zst_url");
      release.erase("verify_zst_url");
      release["manifest_sig"] = sign_hex(text);
    });
  }
  template <typename Edit>
  void edit_manifest(Edit edit) {
    Json manifest = this->manifest();
    edit(manifest);
    publish_manifest_text(manifest.dump());
  }

  // A second server, for redirects that lead to another tree.
  FaultHttpServer& other_server() {
    if (!other_) other_ = std::make_unique<FaultHttpServer>();
    return *other_;
  }

 private:
  Realm realm_;
  FaultHttpServer server_;
  std::string base_url_ = server_.base_url();
  std::unique_ptr<FaultHttpServer> other_;
};

// How a run against the hostile service must end.
struct Outcome {
  std::string error;  // exact text; empty: the run succeeds
  bool error_is_prefix = false;
  std::string game_version = "1.0.0";  // of a successful run
  // Further checks of a successful run; by default every listed file equals the published one.
  std::function<void(const HostileService&)> check;
};

Outcome fails_with(std::string error) {
  Outcome outcome;
  outcome.error = std::move(error);
  return outcome;
}

Outcome fails_starting_with(std::string prefix) {
  Outcome outcome = fails_with(std::move(prefix));
  outcome.error_is_prefix = true;
  return outcome;
}

Outcome succeeds(std::string game_version = "1.0.0") {
  Outcome outcome;
  outcome.game_version = std::move(game_version);
  return outcome;
}

struct Case {
  const char* name;
  std::function<Outcome(HostileService&)> attack;
};

// Compared by digest: a binary difference printed whole helps nobody.
void expect_same_file(const std::string& actual_path, const std::string& expected_content) {
  EXPECT_EQ(digest(read_file(actual_path)), digest(expected_content)) << actual_path;
}

void expect_published_client(const HostileService& service) {
  for (const FixtureFile& file : realm_files()) {
    expect_same_file(service.realm().client(file.path),
                     read_file(service.realm().source(file.path)));
  }
}

void run_case(const Case& c) {
  SCOPED_TRACE(c.name);
  HostileService service;
  const Outcome expected = c.attack(service);
  const std::vector<std::string> ours = {"client", "data"};
  const auto outside_before = listing(service.realm().root(), ours);
  const auto client_before = client_files(service.realm().client_dir());

  RunCost cost;
  const SyncResult run = measured(
      [&] {
        return patch::sync_client(service.realm().client_dir(), "", service.base_url(), false,
                                  false, {}, {}, nullptr);
      },
      cost);
  print_cost(c.name, cost, run);

  if (expected.error.empty()) {
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.game_version, expected.game_version);
    if (expected.check) {
      expected.check(service);
    } else {
      expect_published_client(service);
    }
  } else {
    EXPECT_FALSE(run.ok);
    if (expected.error_is_prefix) {
      EXPECT_EQ(run.error.rfind(expected.error, 0), 0u) << run.error;
    } else {
      EXPECT_EQ(run.error, expected.error);
    }
    EXPECT_EQ(client_files(service.realm().client_dir()), client_before)
        << "a failed run changed the client";
  }
  EXPECT_EQ(listing(service.realm().root(), ours), outside_before)
      << "the run wrote outside the client and data folders";
}

// ---- Transport: bodies, lengths, stalls, ranges, redirects -----------------------------------

FaultResponse endless_body() {
  FaultResponse response = ok_body("{}");
  response.endless = true;
  response.send_content_length = false;
  return response;
}

FaultResponse announcing(std::string body, std::int64_t length) {
  FaultResponse response = ok_body(std::move(body));
  response.content_length = length;
  return response;
}

FaultResponse trickled(std::string body, int ms) {
  FaultResponse response = ok_body(std::move(body));
  response.trickle_ms = ms;
  return response;
}

// A resumed request answered with a 206 that carries the object from its first byte.
std::vector<FaultResponse> cut_then_wrong_range(const std::string& body) {
  const std::int64_t half = static_cast<std::int64_t>(body.size() / 2);
  FaultResponse wrong = status_only(206, body);
  wrong.headers = {{"Content-Range",
                    "bytes 0-" + std::to_string(body.size() - 1) + "/" +
                        std::to_string(body.size())}};
  return {cut_after(ok_body(body), half), wrong};
}

std::string chunk_failure(const Json& chunk, const std::string& transfer_error) {
  const std::string url = chunk["url"];
  return "Chunk download failed (" + url + "): " + transfer_error;
}

// A document's address as the release names it, relative to the tree.
std::string tree_address(const Json& release, const char* member) {
  const std::string address = release[member];
  return address.substr(std::min(address.find_first_not_of('/'), address.size()));
}

std::vector<FixtureFile> other_files() {
  return {{"engine.exe", 1000, 91}, {"maps/castle.map", 7000, 92}, {"other.txt", 50, 93}};
}

// Another realm's client, published as release 9.9.9 into `folder` under the realm's root and
// signed with `key_file`.
void publish_other_tree(const HostileService& service, const std::string& folder,
                        const std::string& key_file = test_key_pair().private_key_file) {
  const std::string source = service.realm().root() + "/" + folder + "-source";
  make_client(source, other_files());
  std::ostringstream out, err;
  const int code = publish::publish_main(
      {"build", "--key", key_file, "--client", source, "--out",
       service.realm().root() + "/" + folder, "--game-version", "9.9.9", "--chunk-size", "65536"},
      out, err);
  if (code != 0) throw std::runtime_error("publishing another tree failed: " + err.str());
}

// Every object of the other tree is asked for at the hostile server and redirected there.
void redirect_everything(HostileService& service, const std::string& folder) {
  FaultHttpServer& other = service.other_server();
  const std::string root = service.realm().root() + "/" + folder;
  HostileService::serve_tree(other, root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = "/" + fs::relative(entry.path(), root).generic_string();
    service.server().set_route(rel, redirect(302, other.url(rel)));
  }
}

TEST(HostilePatchService, TransportAttacksEndWithTheirTextOrAreSurvived) {
  const std::string too_large = "Response too large (over ";
  const Case cases[] = {
      {"release.json without end",
       [&](HostileService& s) {
         s.answer("release.json", endless_body());
         return fails_with("Failed fetching release.json: " + too_large + "268435456 bytes): " +
                        s.server().url("/release.json"));
       }},
      {"release.json.sig without end",
       [](HostileService& s) {
         s.answer("release.json.sig", endless_body());
         return fails_with("Missing Ed25519 signature for release.json");
       }},
      {"release.json longer than its Content-Length",
       [](HostileService& s) {
         const std::string body = s.served("release.json");
         s.answer("release.json", announcing(body, static_cast<std::int64_t>(body.size()) - 1));
         return fails_with("SECURITY ERROR: Invalid Ed25519 signature on release.json");
       }},
      {"release.json shorter than its Content-Length",
       [](HostileService& s) {
         const std::string body = s.served("release.json");
         s.answer("release.json", announcing(body, static_cast<std::int64_t>(body.size()) + 1));
         return fails_with("Failed fetching release.json: Truncated transfer");
       }},
      {"chunk longer than its Content-Length",
       [](HostileService& s) {
         const Json chunk = s.damaged_entry()["chunks"][0];
         const std::string body = s.served(chunk["url"]);
         s.answer(chunk["url"], announcing(body, static_cast<std::int64_t>(body.size()) - 1));
         return fails_with("Compressed chunk SHA-256 mismatch: " + chunk["sha256"].get<std::string>());
       }},
      {"chunk announcing more than the manifest lists",
       [&](HostileService& s) {
         const Json chunk = s.damaged_entry()["chunks"][0];
         const std::string body = s.served(chunk["url"]);
         s.answer(chunk["url"], announcing(body, static_cast<std::int64_t>(body.size()) + 1));
         return fails_with(chunk_failure(chunk,
                                      too_large + std::to_string(body.size()) + " bytes): " +
                                          s.server().url("/" + chunk["url"].get<std::string>())));
       }},
      {"a stall after every byte of release.json",
       [](HostileService& s) {
         s.answer("release.json", trickled(s.served("release.json"), 2));
         return succeeds();
       }},
      {"a 206 for the wrong range of release.json",
       [](HostileService& s) {
         const std::string body = s.served("release.json");
         s.server().set_route("/release.json", cut_then_wrong_range(body));
         return fails_with("Failed fetching release.json: Partial response does not start at byte " +
                        std::to_string(body.size() / 2) + ": " + s.server().url("/release.json"));
       }},
      {"a 206 for the wrong range of a chunk",
       [](HostileService& s) {
         const Json chunk = s.damaged_entry()["chunks"][0];
         const std::string url = chunk["url"];
         const std::string body = s.served(url);
         s.server().set_route("/" + url, cut_then_wrong_range(body));
         return fails_with(chunk_failure(chunk,
                                      "Partial response does not start at byte " +
                                          std::to_string(body.size() / 2) + ": " +
                                          s.server().url("/" + url)));
       }},
      {"release.json redirected to a file:// address",
       [](HostileService& s) {
         s.answer("release.json", redirect(302, "file:///etc/passwd"));
         return fails_with("Failed fetching release.json: HTTP request failed (winerr=1)");
       }},
      {"release.json redirected to an ftp:// address",
       [](HostileService& s) {
         s.answer("release.json", redirect(301, "ftp://127.0.0.1:9/release.json"));
         return fails_with("Failed fetching release.json: HTTP request failed (winerr=1)");
       }},
      {"everything redirected to a loopback port serving another realm signed with the key",
       [](HostileService& s) {
         publish_other_tree(s, "other");
         redirect_everything(s, "other");
         Outcome outcome;
         outcome.game_version = "9.9.9";
         outcome.check = [](const HostileService& service) {
           for (const FixtureFile& file : other_files()) {
             expect_same_file(service.realm().client(file.path),
                              fixture_content(file.size, file.seed));
           }
         };
         return outcome;
       }},
      {"everything redirected to a loopback port serving a realm signed with another key",
       [](HostileService& s) {
         const std::string key = s.realm().root() + "/stranger.pem";
         publish::generate_key_file(key);
         publish_other_tree(s, "stranger", key);
         redirect_everything(s, "stranger");
         return fails_with("SECURITY ERROR: Invalid Ed25519 signature on release.json");
       }},
      {"the manifest redirected to another tree signed with the key",
       [](HostileService& s) {
         // A launcher that holds no lists of its own (the data folder's), so that it must fetch
         // the manifest for the repair.
         fs::remove_all(s.realm().data_dir() + "/Quor/" + patch::kHeldListFolder);
         publish_other_tree(s, "other");
         const std::string other_root = s.realm().root() + "/other";
         HostileService::serve_tree(s.other_server(), other_root);
         const Json other_release = Json::parse(read_file(other_root + "/release.json"));
         const Json release = Json::parse(s.served("release.json"));
         for (const char* member : {"manifest_url", "manifest_zst_url"}) {
           s.answer(tree_address(release, member),
                    redirect(302, s.other_server().url("/" + tree_address(other_release, member))));
         }
         return fails_with("SECURITY ERROR: Invalid Ed25519 signature on " +
                        release["manifest_url"].get<std::string>());
       }},
  };
  for (const Case& c : cases) run_case(c);
}

// ---- Documents signed with the realm's key that ask too much ---------------------------------

// `count` chunk records of one byte each, all of the same chunk at `url`.
std::string tiny_chunk_records(std::size_t count, const std::string& sha256,
                               const std::string& url) {
  const std::string record =
      R"({"raw_size":1,"sha256":")" + sha256 + R"(","url":")" + url + R"("})";
  std::string text = "[";
  text.reserve(count * (record.size() + 1) + 2);
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ',';
    text += record;
  }
  return text + "]";
}

// A path of exactly `length` bytes in folders, each name short enough for any file system.
std::string path_of_length(std::size_t length) {
  const std::string head = "long/" + std::string(200, 'a') + "/";
  return head + std::string(length - head.size(), 'b');
}

// The manifest lists maps/field.map once more under `path`; the run must end with `refusal` +
// `path`.
Outcome extra_entry_refused(HostileService& s, const std::string& path,
                            const std::string& refusal) {
  s.use_nginx();
  s.edit_manifest([&](Json& manifest) {
    Json twin = HostileService::entry_of(manifest, "maps/field.map");
    twin["path"] = path;
    manifest["files"].push_back(twin);
  });
  return fails_with(refusal + path);
}

Outcome duplicate_of_damaged(HostileService& s, const std::string& path) {
  return extra_entry_refused(s, path, "Duplicate manifest path rejected: ");
}

// The verification index lists maps/field.map once more under `path`, re-signed; the run must
// end with `refusal` + `path`.
Outcome extra_index_line_refused(HostileService& s, const std::string& path,
                                 const std::string& refusal) {
  s.use_nginx();
  const std::string address = s.realm().document_address("verify_zst_url");
  const Json release = Json::parse(s.served("release.json"));
  std::string text(release["verify_raw_size"].get<std::uint64_t>(), '\0');
  const std::string compressed = s.served(address);
  ZSTD_decompress(text.data(), text.size(), compressed.data(), compressed.size());
  const Json field = HostileService::entry_of(s.manifest(), "maps/field.map");
  text += path + "\t" + std::to_string(field["size"].get<std::uint64_t>()) + "\t" +
          field["sha256"].get<std::string>() + "\t1.0.0\t0\n";
  write_file(s.realm().service(address), zstd_compress(text));
  s.realm().edit_release([&](Json& r) {
    r["verify_raw_size"] = text.size();
    r["verify_sig"] = sign_hex(text);
  });
  return fails_with(refusal + path);
}

TEST(HostilePatchService, SignedDocumentsThatAskTooMuchEndWithTheirTextOrAreSurvived) {
  const Case cases[] = {
      {"release naming the largest manifest and index sizes allowed",
       [](HostileService& s) {
         s.use_nginx();
         s.realm().edit_release([](Json& release) {
           release["manifest_raw_size"] = 256 * kMiB;
           release["verify_raw_size"] = 64 * kMiB;
         });
         return succeeds();
       }},
      {"release naming manifest and index sizes past every cap",
       [](HostileService& s) {
         s.use_nginx();
         s.realm().edit_release([](Json& release) {
           release["manifest_raw_size"] = ~std::uint64_t{0};
           release["verify_raw_size"] = ~std::uint64_t{0};
         });
         return succeeds();
       }},
      {"eight chunks that each decompress to 64 MiB of zeros within their announced size",
       [](HostileService& s) {
         s.use_nginx();
         const std::string bomb = zstd_compress(std::string(64 * kMiB, '\0'));
         write_file(s.realm().service("chunks/bomb.zst"), bomb);
         s.edit_manifest([&](Json& manifest) {
           for (Json& file : manifest["files"]) {
             if (file["path"] != kDamaged) continue;
             file["size"] = 8 * 64 * kMiB;  // what the chunks add up to
             file["chunks"] = Json::array();
             for (int i = 0; i < 8; ++i) {
               file["chunks"].push_back({{"sha256", digest("bomb " + std::to_string(i))},
                                         {"zst_sha256", digest(bomb)},
                                         {"raw_size", 64 * kMiB},
                                         {"zst_size", bomb.size()},
                                         {"url", "chunks/bomb.zst"}});
             }
           }
         });
         return fails_starting_with("Decompressed chunk SHA-256 mismatch: ");
       }},
      {"a chunk whose frame runs on past its announced 64 MiB",
       [](HostileService& s) {
         s.use_nginx();
         const std::string bomb = zstd_zeros_without_size(256);
         write_file(s.realm().service("chunks/long-bomb.zst"), bomb);
         const std::string sha = digest("long bomb");
         s.edit_manifest([&](Json& manifest) {
           for (Json& file : manifest["files"]) {
             if (file["path"] != kDamaged) continue;
             file["size"] = 64 * kMiB;
             file["chunks"] = Json::array({{{"sha256", sha},
                                            {"zst_sha256", digest(bomb)},
                                            {"raw_size", 64 * kMiB},
                                            {"zst_size", bomb.size()},
                                            {"url", "chunks/long-bomb.zst"}}});
           }
         });
         return fails_with("Zstd decompress failed for chunk " + sha);
       }},
      {"a manifest with a million one-byte chunks",
       [](HostileService& s) {
         s.use_nginx();
         constexpr std::size_t kCount = 1000000;
         write_file(s.realm().service("chunks/tiny.zst"), zstd_compress("x"));
         Json manifest = s.manifest();
         for (Json& file : manifest["files"]) {
           if (file["path"] != kDamaged) continue;
           file["size"] = kCount;
           file["sha256"] = digest(std::string(kCount, 'x'));
           file["chunks"] = "@chunks@";
         }
         std::string text = manifest.dump();
         text.replace(text.find("\"@chunks@\""), 10,
                      tiny_chunk_records(kCount, digest("x"), "chunks/tiny.zst"));
         s.publish_manifest_text(text);
         Outcome outcome;
         outcome.check = [](const HostileService& service) {
           expect_same_file(service.realm().client(kDamaged), std::string(kCount, 'x'));
         };
         return outcome;
       }},
      {"a path of 240 bytes",
       [](HostileService& s) {
         s.use_nginx();
         write_file(s.realm().source(path_of_length(240)), "at the limit");
         s.realm().republish_source("1.0.1");
         Outcome outcome;
         outcome.game_version = "1.0.1";
         outcome.check = [](const HostileService& service) {
           expect_published_client(service);
           EXPECT_EQ(read_file(service.realm().client(path_of_length(240))), "at the limit");
         };
         return outcome;
       }},
      {"a path of 241 bytes",
       [](HostileService& s) {
         s.use_nginx();
         const std::string path = path_of_length(241);
         s.edit_manifest([&](Json& manifest) {
           Json entry = HostileService::entry_of(manifest, "maps/field.map");
           entry["path"] = path;
           manifest["files"].push_back(entry);
         });
         return fails_with("Unsafe manifest path rejected: " + path);
       }},
      {"a path that climbs out of the client folder",
       [](HostileService& s) {
         s.use_nginx();
         s.edit_manifest([&](Json& manifest) {
           Json entry = HostileService::entry_of(manifest, "maps/field.map");
           entry["path"] = "maps/../../escaped.map";
           manifest["files"].push_back(entry);
         });
         return fails_with("Unsafe manifest path rejected: maps/../../escaped.map");
       }},
      {"the same path listed twice with other content",
       [](HostileService& s) { return duplicate_of_damaged(s, "maps/castle.map"); }},
      {"two paths that differ in letter case",
       [](HostileService& s) { return duplicate_of_damaged(s, "MAPS/Castle.map"); }},
      {"two paths that differ in separators",
       [](HostileService& s) { return duplicate_of_damaged(s, "maps\\castle.map"); }},
      {"two paths that differ in letter case in the verification index",
       [](HostileService& s) {
         return extra_index_line_refused(s, "Maps/Castle.map",
                                         "Duplicate manifest path rejected: ");
       }},
      // Windows (and Wine) fold letters beyond ASCII too: one file, rewritten by every run.
      {"two paths that differ in the letter case of a letter beyond ASCII",
       [](HostileService& s) {
         s.use_nginx();
         s.edit_manifest([&](Json& manifest) {
           for (const char* path : {"maps/\xC3\x84rger.map", "maps/\xC3\xA4rger.map"}) {
             Json twin = HostileService::entry_of(manifest, "maps/field.map");
             twin["path"] = path;
             manifest["files"].push_back(twin);
           }
         });
         return fails_with("Duplicate manifest path rejected: maps/\xC3\xA4rger.map");
       }},
      // Staged where the end of every run deletes it again, while the run reported it installed.
      {"a path inside the launcher's staging folder",
       [](HostileService& s) {
         return extra_entry_refused(s, ".quor_staging/x", "Reserved manifest path rejected: ");
       }},
      {"the version marker in the verification index",
       [](HostileService& s) {
         return extra_index_line_refused(s, ".Quor_Version", "Reserved manifest path rejected: ");
       }},
      {"the lock file in the verification index",
       [](HostileService& s) {
         return extra_index_line_refused(s, ".QUOR_lock", "Reserved manifest path rejected: ");
       }},
      {"a path inside another listed file",
       [](HostileService& s) {
         return extra_entry_refused(s, "maps/castle.map/inner",
                                    "Manifest path inside a listed file rejected: ");
       }},
      {"a file and the same name as a folder in the verification index",
       [](HostileService& s) {
         return extra_index_line_refused(s, "maps/field.map/",
                                         "Manifest path inside a listed file rejected: ");
       }},
  };
  for (const Case& c : cases) run_case(c);
}

// ---- An older release, replayed --------------------------------------------------------------

// A service (or anyone in its place) that replays the whole signed tree of an older release: its
// serial is lower than the one the launcher accepted, so nothing of it is used and the client
// keeps the newer release it has. The same tree with its serial taken away (as a publisher before
// serials would have signed it) is refused too.
TEST(HostilePatchService, AnOlderSignedReleaseReplayedIsRefused) {
  HostileService service;
  Realm& realm = service.realm();
  const std::string old_tree = realm.root() + "/service-1.0.0";
  fs::copy(realm.service(""), old_tree, fs::copy_options::recursive);
  std::vector<FixtureFile> newer = realm_files();
  for (FixtureFile& file : newer) file.seed += 100;
  realm.republish(newer, "2.0.0");
  ASSERT_TRUE(realm.sync().ok);
  expect_same_file(realm.client("engine.exe"), fixture_content(200000, 101));

  const Json old_release = Json::parse(read_file(old_tree + "/release.json"));
  const std::uint64_t old_serial = old_release.at("serial");
  const std::uint64_t new_serial = Json::parse(read_file(realm.service("release.json"))).at("serial");
  ASSERT_LT(old_serial, new_serial);
  struct Case {
    const char* name;
    bool without_serial;
    std::string refusal;
  };
  const std::string older = "SECURITY ERROR: release.json is older than a release this launcher "
                            "already accepted (";
  const Case cases[] = {
      {"as signed", false,
       older + "serial " + std::to_string(old_serial) + " < " + std::to_string(new_serial) + ")."},
      {"its serial taken away", true, older + "no serial < " + std::to_string(new_serial) + ")."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.without_serial) {
      Json stripped = old_release;
      stripped.erase("serial");
      const std::string bytes = stripped.dump(2) + "\n";
      write_file(old_tree + "/release.json", bytes);
      write_file(old_tree + "/release.json.sig", sign_hex(bytes) + "\n");
    }
    FaultHttpServer replaying;
    HostileService::serve_tree(replaying, old_tree);
    RunCost cost;
    const SyncResult run = measured(
        [&] {
          return patch::sync_client(realm.client_dir(), "", replaying.base_url(), false, false, {},
                                    {}, nullptr);
        },
        cost);
    print_cost("an older signed release replayed", cost, run);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.error, c.refusal);
    for (const FixtureFile& file : newer) {
      expect_same_file(realm.client(file.path), fixture_content(file.size, file.seed));
    }
  }
}

}  // namespace
}  // namespace quor::test
