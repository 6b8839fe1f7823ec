/*
 * Produces the bytes of the manifest, the verify index and the changelog, and reads an earlier
 * manifest back so that unchanged files keep their version label. The labels from file_versions()
 * and the marks from player_file_marks() are matched to the files by index alone, so they must
 * come from the same file list in the same order as the one given to manifest_json() and
 * verify_index_tsv(). JSON that does not parse or has an unusable shape is reported as
 * PublishError naming the file.
 */
#include "service_documents.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "client_paths.h"
#include "common/json.h"
#include "publish.h"
#include "tree_io.h"

namespace quor::publish {
namespace {

// 256 MiB (256 * 1024 * 1024), the same limit as kMaxReleaseBytes; it holds for the release,
// manifest and changelog reads here.
constexpr std::uint64_t kMaxDocumentBytes = 268435456;

// With the error_code overload a path that cannot be examined counts as no file instead of
// throwing. Symbolic links are followed.
bool file_exists_plain(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The verify index writes labels unescaped between tabs, one file per line, so any of these
// characters in a label would shift its columns or split its line.
bool has_line_structure(const std::string& text) {
  return text.find_first_of("\t\r\n") != std::string::npos;
}

Json chunk_json(const ChunkRecord& chunk) {
  return Json{{"sha256", chunk.sha256},     {"zst_sha256", chunk.zst_sha256},
              {"raw_size", chunk.raw_size}, {"zst_size", chunk.zst_size},
              {"url", chunk.url}};
}

}  // namespace

std::string previous_manifest_path(const std::string& dir, const std::string& documents) {
  const std::string release_path = dir + "/release.json";
  std::string release_bytes;
  if (!read_file_if_present(release_path, kMaxDocumentBytes, release_bytes)) {
    // The earliest trees kept a plain manifest.json at the top, which their release named.
    if (file_exists_plain(dir + "/manifest.json")) return dir + "/manifest.json";
    throw PublishError("the previous tree " + dir + " serves no release: " + release_path +
                       " is missing or not a readable file");
  }
  std::string address;
  try {
    // The default covers only an absent member. A release that is no object, or a manifest_url
    // that is no string, throws a Json::exception and so ends in the error below.
    address = Json::parse(release_bytes).value("manifest_url", std::string("manifest.json"));
  } catch (const Json::exception& e) {
    throw PublishError("unusable previous release " + release_path + ": " + e.what());
  }
  if (address.rfind("http://", 0) == 0 || address.rfind("https://", 0) == 0) {
    throw PublishError("previous release " + release_path +
                       " names its manifest by an absolute address: " + address);
  }
  // Leading slashes go, so that "/docs/m.json" becomes "docs/m.json" below the tree. For an
  // address that is empty or all slashes the search gives npos; min() turns that into the length,
  // where substr() returns "" instead of throwing out_of_range.
  return (documents.empty() ? dir : documents) + "/" +
         address.substr(std::min(address.find_first_not_of('/'), address.size()));
}

std::map<std::string, PreviousFile> read_previous_manifest(const std::string& dir,
                                                           const std::string& documents) {
  const std::string path = previous_manifest_path(dir, documents);
  std::string bytes;
  try {
    // Caught only to add which release named the manifest; errors from previous_manifest_path()
    // above already name the release and pass unchanged.
    bytes = read_whole_file(path, kMaxDocumentBytes);
  } catch (const PublishError& e) {
    throw PublishError("the previous release " + dir + "/release.json names a manifest that " +
                       "cannot be read: " + e.what());
  }
  std::map<std::string, PreviousFile> previous;
  try {
    const Json manifest = Json::parse(bytes);
    // contains() has to come before the lookup: operator[] on a const Json must not be given a key
    // that is absent.
    if (!manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_array()) {
      throw PublishError("previous manifest has no files array: " + path);
    }
    for (const Json& file : manifest["files"]) {
      PreviousFile entry;
      entry.size = file.value("size", std::uint64_t{0});
      entry.sha256 = file.value("sha256", std::string());
      entry.v = file.value("v", std::string());
      // Checked on reading because file_versions() hands this label on to the new release for an
      // unchanged file.
      if (has_line_structure(entry.v)) {
        throw PublishError("previous manifest has a version label with a tab or line break: " +
                           path);
      }
      // When a path occurs twice, the later entry wins.
      previous[file.value("path", std::string())] = entry;
    }
  } catch (const Json::exception& e) {
    throw PublishError("unusable previous manifest " + path + ": " + e.what());
  }
  return previous;
}

std::vector<std::string> file_versions(const std::vector<PublishedFile>& files,
                                       const std::map<std::string, PreviousFile>& previous,
                                       const std::string& game_version) {
  std::vector<std::string> versions;
  versions.reserve(files.size());
  for (const PublishedFile& file : files) {
    const auto it = previous.find(file.path);
    // With game version 1.5, a file recorded as 1.4 keeps 1.4 while size and digest match; a
    // changed file gets 1.5, and so does a moved one, as the lookup goes by path.
    const bool unchanged = it != previous.end() && it->second.size == file.size &&
                           it->second.sha256 == file.sha256;
    versions.push_back(unchanged ? it->second.v : game_version);
  }
  return versions;
}

std::vector<bool> player_file_marks(const std::vector<PublishedFile>& files,
                                    const std::vector<std::string>& named) {
  std::vector<bool> marks;
  marks.reserve(files.size());
  for (const PublishedFile& file : files) marks.push_back(is_player_path(file.path, named));
  return marks;
}

std::string manifest_json(const std::vector<PublishedFile>& files,
                          const std::vector<std::string>& versions,
                          const std::vector<bool>& player_files,
                          const std::vector<std::string>& critical_maps,
                          const ChunkingChoice& chunking) {
  Json entries = Json::array();
  // `versions` and `player_files` are indexed unchecked and must be at least as long as `files`.
  for (std::size_t i = 0; i < files.size(); ++i) {
    Json chunks = Json::array();
    for (const ChunkRecord& chunk : files[i].chunks) chunks.push_back(chunk_json(chunk));
    Json entry{{"path", files[i].path},
               {"size", files[i].size},
               {"sha256", files[i].sha256},
               {"v", versions[i]},
               {"chunks", std::move(chunks)}};
    if (player_files[i]) entry["player_file"] = true;
    if (const std::optional<DeltaRecord>& delta = files[i].delta) {
      entry["delta"] = Json{{"from", delta->from},
                            {"from_size", delta->from_size},
                            {"sha256", delta->sha256},
                            {"size", delta->size},
                            {"url", delta->url}};
    }
    entries.push_back(std::move(entry));
  }
  Json manifest{{"files", std::move(entries)}};
  if (!critical_maps.empty()) manifest["critical_maps"] = critical_maps;
  // Without this member the files were not cut by content; nothing is written to say so.
  if (chunking.content_defined) {
    const patch::ChunkingParameters& sizes = chunking.content_chunks;
    manifest["chunking"] = Json{{"method", patch::kContentChunkingMethod},
                                {"min", sizes.min_size},
                                {"avg", sizes.avg_size},
                                {"max", sizes.max_size}};
  }
  return manifest.dump();
}

std::string verify_index_tsv(const std::vector<PublishedFile>& files,
                             const std::vector<std::string>& versions,
                             const std::vector<bool>& player_files,
                             const std::set<std::string>& critical_set) {
  std::string index;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const PublishedFile& file = files[i];
    // The critical column is written for every file, 0 or 1, the sixth only for a player's file. A
    // player's file a.txt of 5 bytes at version 1.5 that is not critical gives a.txt, 5, its
    // digest, 1.5, 0, 1.
    index += file.path + '\t' + std::to_string(file.size) + '\t' + file.sha256 + '\t' +
             versions[i] + '\t' + (is_critical_path(file.path, critical_set) ? "1" : "0") +
             (player_files[i] ? "\t1" : "") + '\n';
  }
  return index;
}

std::string changelog_json(const std::string& changelog_file, const std::string& game_version) {
  if (changelog_file.empty()) {
    // The unknown members are present but empty, so each still has its type.
    const Json entry{{"version", game_version},
                     {"title", "Release " + game_version},
                     {"date", ""},
                     {"summary", ""},
                     {"highlights", Json::array()}};
    return Json{{"latest", game_version}, {"entries", Json::array({entry})}}.dump();
  }
  std::string bytes = read_whole_file(changelog_file, kMaxDocumentBytes);
  Json parsed;
  try {
    parsed = Json::parse(bytes);
  } catch (const Json::exception& e) {
    throw PublishError("malformed JSON in " + changelog_file + ": " + e.what());
  }
  // The launcher reads these members with fixed types; a wrong type would stop every sync run.
  if (!parsed.is_object()) throw PublishError("changelog is not a JSON object: " + changelog_file);
  // An absent member is accepted, only a wrong type is refused; the elements of entries are not
  // looked at.
  if (parsed.contains("latest") && !parsed["latest"].is_string()) {
    throw PublishError("changelog member latest is not a string: " + changelog_file);
  }
  if (parsed.contains("entries") && !parsed["entries"].is_array()) {
    throw PublishError("changelog member entries is not an array: " + changelog_file);
  }
  // The bytes as read, not a dump of `parsed`, which would lose the operator's layout.
  return bytes;
}

}  // namespace quor::publish
