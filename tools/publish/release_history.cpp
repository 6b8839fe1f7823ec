#include "release_history.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <system_error>

#include "common/text.h"
#include "common/utc_time.h"
#include "digest.h"
#include "publish.h"
#include "tree_io.h"

namespace quor::publish {
namespace fs = std::filesystem;
namespace {

// 16 MiB, the limit handed to read_whole_file() for the record.
constexpr std::uint64_t kMaxHistoryBytes = 16777216;
// Has to agree with the {16} in document_name(): with another length the cleanup would no longer
// recognize the names document_path() builds.
constexpr std::size_t kNameDigits = 16;

// The names of the lists' deltas (document_deltas.h) in their folder below the document folder.
const std::regex& delta_name() {
  static const std::regex pattern("[0-9a-f]{64}\\.zst");
  return pattern;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The names document_path() gives, and nothing else.
const std::regex& document_name() {
  static const std::regex pattern(
      "(manifest-[0-9a-f]{16}\\.json(\\.sig|\\.zst)?)|(verify_index-[0-9a-f]{16}\\.tsv\\.zst)|"
      "(changelog-[0-9a-f]{16}\\.json(\\.sig)?)");
  return pattern;
}

// A document address of a release as a path inside the tree; empty for an absolute address,
// which names a file somewhere else.
std::string tree_path(const std::string& address) {
  // "/docs/a.json" becomes "docs/a.json". For an empty address or one made of slashes the search
  // gives npos; min() clamps it to the size, because substr() throws for a position past the end.
  if (starts_with(address, "http://") || starts_with(address, "https://")) return "";
  return address.substr(std::min(address.find_first_not_of('/'), address.size()));
}

// A missing member gives the fallback, a member of another type gives "", which add() in
// record_of() then skips.
std::string string_member(const Json& object, const char* name, const char* fallback) {
  const auto it = object.find(name);
  if (it == object.end()) return fallback;
  return it->is_string() ? it->get<std::string>() : "";
}

// The tree paths of the files in `folder` (a tree path) whose names `pattern` matches and that
// `named` does not hold, added to `unused`.
void add_unused(const std::string& out_dir, const std::string& folder, const std::regex& pattern,
                const std::set<std::string>& named, std::vector<std::string>& unused) {
  const fs::path path = fs::path(out_dir) / folder;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(path, ec))) return;
  fs::directory_iterator it(path, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code ignored;
    if (!fs::is_regular_file(fs::symlink_status(it->path(), ignored))) continue;
    if (!std::regex_match(name, pattern)) continue;
    const std::string tree_path = folder + "/" + name;
    if (named.count(tree_path) == 0) unused.push_back(tree_path);
  }
  if (ec) throw PublishError("cannot list " + path.string() + ": " + ec.message());
}

}  // namespace

std::string document_path(const std::string& stem, const std::string& suffix,
                          const std::string& signed_bytes) {
  return std::string(kDocumentFolder) + "/" + stem + "-" +
         sha256_hex(signed_bytes).substr(0, kNameDigits) + suffix;
}

ReleaseRecord record_of(const std::string& release_bytes) {
  Json release;
  try {
    release = Json::parse(release_bytes);
  } catch (const Json::exception& e) {
    throw PublishError(std::string("release.json is not JSON: ") + e.what());
  }
  if (!release.is_object()) throw PublishError("release.json is not a JSON object");
  ReleaseRecord record;
  record.game_version = string_member(release, "game_version", "");
  const auto serial = release.find("serial");
  if (serial != release.end() && serial->is_number_unsigned()) {
    record.serial = serial->get<std::uint64_t>();
  }
  record.release_sha256 = sha256_hex(release_bytes);
  std::set<std::string> documents;
  auto add = [&](const std::string& address, bool detached_signature) {
    const std::string path = tree_path(address);
    if (path.empty()) return;
    documents.insert(path);
    if (detached_signature) documents.insert(path + ".sig");
  };
  add(string_member(release, "manifest_url", "manifest.json"), true);
  add(string_member(release, "manifest_zst_url", ""), false);
  add(string_member(release, "verify_zst_url", ""), false);
  add(string_member(release, "changelog_url", "changelog.json"), true);
  // The lists as deltas for launchers on older releases (document_deltas.h).
  for (const char* member : {"manifest_deltas", "verify_deltas"}) {
    const auto deltas = release.find(member);
    if (deltas == release.end() || !deltas->is_array()) continue;
    for (const Json& delta : *deltas) {
      if (delta.is_object()) add(string_member(delta, "url", ""), false);
    }
  }
  record.documents.assign(documents.begin(), documents.end());
  return record;
}

std::vector<ReleaseRecord> read_history(const std::string& out_dir) {
  const std::string path = out_dir + "/" + kHistoryPath;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  const std::string bytes = read_whole_file(path, kMaxHistoryBytes);
  std::vector<ReleaseRecord> history;
  try {
    const Json parsed = Json::parse(bytes);
    for (const Json& entry : parsed.at("releases")) {
      ReleaseRecord record;
      record.game_version = entry.at("game_version").get<std::string>();
      // Records written before releases carried a serial have none.
      record.serial = entry.value("serial", std::uint64_t{0});
      record.release_sha256 = entry.at("release_sha256").get<std::string>();
      record.documents = entry.at("documents").get<std::vector<std::string>>();
      record.served_since = entry.value("served_since", std::string());
      history.push_back(std::move(record));
    }
  } catch (const Json::exception& e) {
    throw PublishError("unusable release record " + path + " (" + e.what() +
                       "); remove it and the next build starts a new one");
  }
  return history;
}

// The releases whose documents must stay, newest first, before this build: the record in the
// tree, with the release being served in front when the record does not have it (a tree from
// before the record existed, a release.json edited by hand, or a build that stopped between
// release.json and the record).
std::vector<ReleaseRecord> releases_in_tree(const std::string& out_dir, std::ostream& err) {
  std::vector<ReleaseRecord> history = read_history(out_dir);
  std::string served;
  if (!read_file_if_present(out_dir + "/release.json", kMaxReleaseBytes, served)) return history;
  try {
    const ReleaseRecord current = record_of(served);
    const bool recorded = std::any_of(history.begin(), history.end(), [&](const ReleaseRecord& r) {
      return r.release_sha256 == current.release_sha256;
    });
    if (!recorded) history.insert(history.begin(), current);
  } catch (const PublishError& e) {
    err << "quor_publish: warning: the served " << e.what() << "; its documents are not kept\n";
  }
  return history;
}

std::string history_json(const std::vector<ReleaseRecord>& history) {
  Json releases = Json::array();
  for (const ReleaseRecord& record : history) {
    Json entry{{"game_version", record.game_version},
               {"serial", record.serial},
               {"release_sha256", record.release_sha256},
               {"documents", record.documents}};
    if (!record.served_since.empty()) entry["served_since"] = record.served_since;
    releases.push_back(std::move(entry));
  }
  return Json{{"releases", std::move(releases)}}.dump(2) + "\n";
}

std::vector<ReleaseRecord> with_latest(const std::vector<ReleaseRecord>& history,
                                       const ReleaseRecord& latest, std::size_t keep) {
  std::vector<ReleaseRecord> result{latest};
  // A tree's first release replaces nothing: it needs no time, and two first builds of the same
  // client stay alike byte for byte.
  if (!history.empty() && history.front().release_sha256 != latest.release_sha256) {
    result.front().served_since = format_rfc3339(unix_now());
  }
  for (const ReleaseRecord& record : history) {
    if (result.size() >= keep) break;
    if (record.release_sha256 != latest.release_sha256) result.push_back(record);
  }
  return result;
}

bool is_document_name(const std::string& name) {
  return std::regex_match(name, document_name());
}

std::vector<std::string> remove_unused_documents(const std::string& out_dir,
                                                 const std::vector<ReleaseRecord>& kept) {
  std::set<std::string> named;
  for (const ReleaseRecord& record : kept) {
    named.insert(record.documents.begin(), record.documents.end());
  }
  std::vector<std::string> unused;
  add_unused(out_dir, kDocumentFolder, document_name(), named, unused);
  add_unused(out_dir, kListDeltaFolder, delta_name(), named, unused);
  std::error_code ec;
  std::sort(unused.begin(), unused.end());
  for (const std::string& path : unused) {
    if (!fs::remove(fs::path(out_dir) / path, ec) && ec) {
      throw PublishError("cannot remove " + out_dir + "/" + path + ": " + ec.message());
    }
  }
  return unused;
}

}  // namespace quor::publish
