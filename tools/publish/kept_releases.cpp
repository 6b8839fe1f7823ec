/*
 * Works out which documents and chunk objects of a service tree its releases still need. It finds
 * the tree's root and the folders below it that hold a release.json. For each one it takes the
 * served release and the older ones its record keeps, reads their manifests and merges the paths
 * they name into one set. Along the way it settles the moment by which releases older than those
 * kept had been replaced. A release or manifest that cannot be read throws instead of being left
 * out, because a set with gaps would make needed objects look unneeded.
 */
#include "kept_releases.h"

#include <zstd.h>

#include <algorithm>
#include <regex>

#include "common/json.h"
#include "common/utc_time.h"
#include "digest.h"
#include "patch/zstd_codec.h"
#include "platform/platform.h"
#include "publish.h"
#include "release_history.h"
#include "tree_io.h"
#include "tree_objects.h"

namespace quor::publish {
namespace {

// The launcher reads no larger manifest.
constexpr std::uint64_t kMaxManifestBytes = 268435456;
// How deep below the tree a channel's release.json may lie.
constexpr int kMaxReleaseDepth = 8;
// Must equal the 16 in the manifest name patterns below: a digest prefix of another length would
// never equal the captured digits.
constexpr std::size_t kNameDigits = 16;

// An empty folder stands for the tree's root, so the result is then the bare name with no leading
// slash, which keeps it a relative path.
std::string joined(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// Walks depth first, with `relative` as the path from the tree's root, where `depth` is 0. A
// folder at depth 8 is still searched for release.json but not entered further, so
// a/b/c/d/e/f/g/h/release.json is found and one level deeper is not.
void find_release_folders(const platform::HeldFolder& folder, const std::string& relative,
                          int depth, std::vector<std::string>& found) {
  std::vector<platform::FolderEntry> entries;
  if (!folder.list(entries)) throw PublishError("cannot list " + folder.path());
  // Sorting makes the order of the folders found, and so of the releases reported, independent of
  // how the file system lists them.
  std::sort(entries.begin(), entries.end(),
            [](const platform::FolderEntry& a, const platform::FolderEntry& b) {
              return a.name < b.name;
            });
  for (const platform::FolderEntry& entry : entries) {
    // The root's own release.json is passed over here because release_folders has already put ""
    // in the list; adding it again would process that chain twice.
    if (entry.kind == platform::EntryKind::file && entry.name == "release.json" &&
        !relative.empty()) {
      found.push_back(relative);
    }
    if (entry.kind != platform::EntryKind::folder || depth >= kMaxReleaseDepth) continue;
    // Only the top-level chunk and document folders are skipped; a folder of the same name deeper
    // down is walked like any other.
    if (relative.empty() && (entry.name == kChunkFolder || entry.name == kDocumentFolder)) continue;
    platform::HeldFolder child;
    if (child.open_inside(folder, entry.name, false)) {
      find_release_folders(child, joined(relative, entry.name), depth + 1, found);
    }
  }
}

// A document named after its content ("docs/manifest-0123456789abcdef.json") holds that content:
// the digits begin the SHA-256 of the signed bytes. A damaged or replaced manifest would list
// other chunks than the release needs.
void check_named_content(const std::string& path, const std::string& signed_bytes) {
  static const std::regex named("manifest-([0-9a-f]{16})\\.json(\\.zst)?");
  // For a path without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is
  // taken as the name.
  const std::string name = path.substr(path.rfind('/') + 1);
  std::smatch match;
  // A name without digits, such as manifest.json, promises nothing about its content and passes
  // unchecked.
  if (!std::regex_match(name, match, named)) return;
  if (sha256_hex(signed_bytes).substr(0, kNameDigits) != match[1].str()) {
    throw PublishError(path + " does not hold the manifest its name says: it is damaged or was "
                       "replaced");
  }
}

// A document of a release found in `folder`: at its path in the tree, or below the folder.
bool read_document(const std::string& tree, const std::string& folder, const std::string& path,
                   std::uint64_t max_bytes, std::string& bytes, std::string& found_at) {
  for (const std::string& candidate : {path, folder.empty() ? "" : folder + "/" + path}) {
    // For the root the second candidate is empty and skipped, so the same path is not tried twice.
    // `found_at` is set only on success and tells the caller which candidate the bytes came from.
    if (!candidate.empty() && read_file_if_present(tree + "/" + candidate, max_bytes, bytes)) {
      found_at = candidate;
      return true;
    }
  }
  return false;
}

// The manifest's signed bytes, from its plain form or else its compressed one.
std::string manifest_bytes(const std::string& tree, const std::string& folder,
                           const std::string& plain, const std::string& compressed) {
  std::string bytes, found_at;
  // The compressed form is tried only when the plain one is not found. A plain manifest whose
  // content belies its name throws and does not fall back.
  if (!plain.empty() && read_document(tree, folder, plain, kMaxManifestBytes, bytes, found_at)) {
    check_named_content(found_at, bytes);
    return bytes;
  }
  std::string frame;
  // The read limit is the most zstd can need for a manifest of the largest size allowed, so a
  // manifest within that size is not refused for compressing badly.
  if (!compressed.empty() &&
      read_document(tree, folder, compressed, ZSTD_compressBound(kMaxManifestBytes), frame,
                    found_at)) {
    // The size the frame states is checked before anything is unpacked, so a small file cannot ask
    // for more than kMaxManifestBytes of memory. A frame that states no size is refused too.
    const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR ||
        size > kMaxManifestBytes || !patch::zstd_decompress_exact(frame, size, bytes)) {
      throw PublishError(found_at + " is no compressed manifest");
    }
    // The digits in the name cover the unpacked bytes, so the check has to follow decompression,
    // even for a .zst name.
    check_named_content(found_at, bytes);
    return bytes;
  }
  // These messages start with "it" or "its" because keep_chain puts "cannot tell what ... needs: "
  // in front of them.
  const std::string missing = plain.empty() ? compressed : plain;
  if (missing.empty()) throw PublishError("it names no manifest");
  throw PublishError("its manifest " + missing + " is missing");
}

// Only an absent member gives the fallback; one that is present with another type, null included,
// throws.
std::string string_member(const Json& release, const char* name, const char* fallback) {
  const auto member = release.find(name);
  if (member == release.end()) return fallback;
  if (!member->is_string()) throw PublishError(std::string("its ") + name + " is not a string");
  return member->get<std::string>();
}

// The plain and compressed manifests among the documents of a recorded release.
std::pair<std::string, std::string> recorded_manifest(const ReleaseRecord& record) {
  // The names builds give it, now and before documents had folders.
  static const std::regex plain("(docs/manifest-[0-9a-f]{16}|manifest)\\.json");
  static const std::regex compressed("docs/manifest-[0-9a-f]{16}\\.json\\.zst");
  std::pair<std::string, std::string> found;
  // regex_match needs the whole path to fit, so a .json.zst path never counts as the plain form. A
  // form the record does not list stays an empty string, which manifest_bytes takes as not
  // available.
  for (const std::string& path : record.documents) {
    if (std::regex_match(path, plain)) found.first = path;
    if (std::regex_match(path, compressed)) found.second = path;
  }
  return found;
}

std::set<std::string> objects_named_by_record(const std::string& tree, const std::string& folder,
                                              const ReleaseRecord& record) {
  std::set<std::string> named(record.documents.begin(), record.documents.end());
  const auto manifest = recorded_manifest(record);
  const std::set<std::string> chunks = chunk_objects_named(
      manifest_bytes(tree, folder, manifest.first, manifest.second), manifest.first);
  named.insert(chunks.begin(), chunks.end());
  return named;
}

KeptRelease kept_release(const ReleaseRecord& record, bool served, const std::string& folder) {
  KeptRelease kept;
  kept.game_version = record.game_version;
  kept.serial = record.serial;
  kept.served = served;
  kept.folder = folder;
  return kept;
}

// Every release older than the oldest one a chain keeps had been replaced when that one took its
// place. A record written before it said so, or a tree without a record, gives the last write of
// the record or of release.json instead: the moment nothing older can have been served after.
void note_earlier_replaced(const std::string& tree, const std::string& folder,
                           const std::vector<ReleaseRecord>& chain, KeptReleases& kept) {
  std::int64_t replaced = 0;
  std::string from;
  // The chain must not be empty, since back() needs an element, and it must run from newest to
  // oldest for the last one to be the oldest.
  const std::string& since = chain.back().served_since;
  // A time that is present but does not parse is treated like a missing one and falls through to
  // the file times.
  if (!since.empty() && parse_rfc3339(since, replaced)) {
    from = joined(folder, kHistoryPath);
  } else if (last_write_time(tree + "/" + joined(folder, kHistoryPath), replaced)) {
    from = "the last write of " + joined(folder, kHistoryPath);
  } else if (last_write_time(tree + "/" + joined(folder, "release.json"), replaced)) {
    from = "the last write of " + joined(folder, "release.json");
  } else {
    throw PublishError(joined(folder, "release.json") + " went away while it was read");
  }
  // Across folders the latest moment wins, since only by then had every chain's older releases
  // been replaced. With 1000 from the root and 1500 from a channel, 1500 stays, together with the
  // text saying where it came from.
  if (kept.earlier_replaced_from.empty() || replaced > kept.earlier_replaced) {
    kept.earlier_replaced = replaced;
    kept.earlier_replaced_from = from;
  }
}

void keep_chain(const std::string& tree, const std::string& folder, KeptReleases& kept,
                std::ostream& err) {
  const std::string where = tree + "/" + joined(folder, "release.json");
  std::string served;
  if (!read_file_if_present(where, kMaxReleaseBytes, served)) {
    throw PublishError("cannot read " + where);
  }
  // The result is dropped: this call only makes a malformed release.json fail here, with its path
  // in the message, before the record is consulted.
  try {
    record_of(served);
  } catch (const PublishError& e) {
    throw PublishError("cannot tell what " + where + " needs: " + e.what());
  }
  const std::string served_sha256 = sha256_hex(served);
  // The served release first unless the record has it.
  const std::vector<ReleaseRecord> chain =
      releases_in_tree(folder.empty() ? tree : tree + "/" + folder, err);
  for (const ReleaseRecord& record : chain) {
    // The served release is recognised by the digest of its release.json bytes, not by serial or
    // version, so the record must hold the digest of exactly those bytes.
    const bool is_served = record.release_sha256 == served_sha256;
    const KeptRelease release = kept_release(record, is_served, folder);
    try {
      // The served release is judged from the release.json bytes already read; for an older one
      // only its record is at hand, so its manifest is picked from the recorded documents by name.
      const std::set<std::string> named =
          is_served ? objects_named_by_release(tree, folder, served)
                    : objects_named_by_record(tree, folder, record);
      kept.named.insert(named.begin(), named.end());
    } catch (const PublishError& e) {
      throw PublishError("cannot tell what " + describe(release) + " (" +
                         (is_served ? joined(folder, "release.json")
                                    : "kept in " + joined(folder, kHistoryPath)) +
                         ") needs: " + e.what());
    }
    kept.releases.push_back(release);
  }
  note_earlier_replaced(tree, folder, chain, kept);
}

}  // namespace

std::vector<std::string> release_folders(const std::string& tree) {
  platform::HeldFolder root;
  if (!root.open(tree)) throw PublishError("no service tree at " + tree);
  platform::FolderEntry entry;
  if (!root.entry("release.json", entry)) {
    throw PublishError(tree + "/release.json is missing: this tree serves no release");
  }
  // The walk below the root applies the same rule by accepting only entries of kind file.
  if (entry.kind != platform::EntryKind::file) {
    throw PublishError(tree + "/release.json is not a plain file: a tree's own files are never "
                       "read through a link");
  }
  // The root comes first, as "", and the folders found below it follow.
  std::vector<std::string> folders{""};
  find_release_folders(root, "", 0, folders);
  return folders;
}

KeptReleases kept_releases(const std::string& tree, std::ostream& err) {
  KeptReleases kept;
  for (const std::string& folder : release_folders(tree)) keep_chain(tree, folder, kept, err);
  return kept;
}

std::set<std::string> objects_named_by_release(const std::string& tree, const std::string& folder,
                                               const std::string& release_bytes) {
  const ReleaseRecord record = record_of(release_bytes);
  std::set<std::string> named(record.documents.begin(), record.documents.end());
  Json release;
  std::string error;
  if (!parse_json(release_bytes, release, error) || !release.is_object()) {
    throw PublishError("it is not a JSON object");
  }
  const std::string address = string_member(release, "manifest_url", "manifest.json");
  const std::string plain = tree_path_of(address);
  // An empty tree path means the address lies outside the tree. The chunks could then not be
  // learned from the tree, so this is an error and not an empty set.
  if (plain.empty()) {
    throw PublishError("it names its manifest by an absolute address, outside the tree: " +
                       address);
  }
  const std::string compressed = tree_path_of(string_member(release, "manifest_zst_url", ""));
  const std::set<std::string> chunks =
      chunk_objects_named(manifest_bytes(tree, folder, plain, compressed), plain);
  named.insert(chunks.begin(), chunks.end());
  return named;
}

std::set<std::string> chunk_objects_named(const std::string& bytes, const std::string& name) {
  Json manifest;
  std::string error;
  if (!parse_json(bytes, manifest, error)) throw PublishError(name + " is not JSON: " + error);
  // A value that is not an object gets end() as a placeholder; the condition below tests
  // is_object() and end() again before it dereferences the iterator.
  const auto files = manifest.is_object() ? manifest.find("files") : manifest.end();
  if (!manifest.is_object() || files == manifest.end() || !files->is_array()) {
    throw PublishError(name + " has no list of files");
  }
  std::set<std::string> chunks;
  for (const Json& file : *files) {
    const auto listed = file.is_object() ? file.find("chunks") : file.end();
    if (!file.is_object() || listed == file.end() || !listed->is_array()) {
      throw PublishError(name + " lists a file without a list of chunks");
    }
    for (const Json& chunk : *listed) {
      const auto url = chunk.is_object() ? chunk.find("url") : chunk.end();
      if (!chunk.is_object() || url == chunk.end() || !url->is_string()) {
        throw PublishError(name + " lists a chunk without an address");
      }
      const std::string path = tree_path_of(url->get<std::string>());
      // A chunk served from outside the tree has no object here to keep, so it is left out without
      // an error. Chunks shared by several files appear once in the set.
      if (!path.empty()) chunks.insert(path);
    }
  }
  return chunks;
}

// Gives for example "game version 1.4.2, serial 37", or "a release without a game version, serial
// 37" when the version is empty.
std::string describe(const KeptRelease& release) {
  return (release.game_version.empty() ? std::string("a release without a game version")
                                       : "game version " + release.game_version) +
         ", serial " + std::to_string(release.serial);
}

}  // namespace quor::publish
