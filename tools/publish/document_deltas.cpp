/*
 * Prepares the small downloads that carry a launcher from an older release's lists to the new
 * ones. Older records lead to their manifest and index files in the tree, which are read, unpacked
 * where compressed and reduced to distinct texts. Each text then serves as the reference for
 * compressing the new list, and the deltas that are small enough are named by their own hash and
 * described in JSON. The records must come newest first for the choice of releases to keep.
 */
#include "document_deltas.h"

#include <zstd.h>

#include <algorithm>
#include <set>

#include "common/text.h"
#include "digest.h"
#include "tree_io.h"

namespace quor::publish {
namespace {

// The launcher's limits on the two lists; an older list beyond them was never one a launcher read.
constexpr std::uint64_t kMaxManifestBytes = 268435456;
// Bounds the decompressed index; the cap on its compressed file is derived from it.
constexpr std::uint64_t kMaxIndexBytes = 67108864;

std::string file_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The record's plain manifest and compressed index, by the names the tree gives them
// ("manifest-<hash>.json", "verify_index-<hash>.tsv.zst"; the earliest trees had "manifest.json").
std::string listed(const ReleaseRecord& record, const char* stem, const char* suffix) {
  // The first match wins. The suffix matters as much as the stem: a "manifest-<hash>.json.zst"
  // beside the plain file does not end in ".json" and is passed over.
  for (const std::string& path : record.documents) {
    const std::string name = file_name(path);
    if (starts_with(name, stem) && ends_with(name, suffix)) return path;
  }
  return "";
}

// False means `text` must not be used, as it may already be resized or partly filled.
bool decompress_whole(const std::string& compressed, std::uint64_t max_bytes, std::string& text) {
  const unsigned long long size = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  // The frame header's size is checked before the buffer is allocated, so a damaged header cannot
  // ask for more than max_bytes. A frame that does not state its size is refused too.
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > max_bytes) {
    return false;
  }
  text.assign(static_cast<std::size_t>(size), '\0');
  const std::size_t written =
      ZSTD_decompress(text.data(), text.size(), compressed.data(), compressed.size());
  return !ZSTD_isError(written) && written == size;
}

// Releases that share an identical list yield one reference, so no delta is made twice. The hash
// is taken before the text is moved away.
void add_once(std::vector<std::string>& texts, std::set<std::string>& seen, std::string text) {
  if (seen.insert(sha256_hex(text)).second) texts.push_back(std::move(text));
}

}  // namespace

OlderTexts older_texts(const std::string& out_dir, const std::vector<ReleaseRecord>& older) {
  OlderTexts texts;
  std::set<std::string> manifests_seen, indexes_seen;
  for (const ReleaseRecord& record : older) {
    std::string bytes;
    const std::string manifest = listed(record, "manifest", ".json");
    if (!manifest.empty() &&
        read_file_if_present(out_dir + "/" + manifest, kMaxManifestBytes, bytes)) {
      add_once(texts.manifests, manifests_seen, std::move(bytes));
    }
    const std::string index = listed(record, "verify_index", ".tsv.zst");
    std::string text;
    // The compressed file may be as large as zstd's worst case for an index at the limit, since
    // data that does not compress grows slightly.
    if (!index.empty() &&
        read_file_if_present(out_dir + "/" + index, ZSTD_compressBound(kMaxIndexBytes), bytes) &&
        decompress_whole(bytes, kMaxIndexBytes, text)) {
      add_once(texts.indexes, indexes_seen, std::move(text));
    }
  }
  return texts;
}

std::vector<DocumentDelta> document_deltas(const std::string& text,
                                           const std::vector<std::string>& older,
                                           std::uint64_t whole_size, ZstdCompressor& compressor) {
  std::vector<DocumentDelta> deltas;
  for (const std::string& reference : older) {
    // A launcher holding this very text needs nothing.
    if (reference == text) continue;
    DocumentDelta delta;
    delta.bytes = compressor.compress_against(text, reference);
    // Multiplying avoids the rounding of a division: for a whole list of 1001 bytes a delta of 500
    // stays and one of 501 is dropped.
    if (delta.bytes.size() * kDeltaShareDivisor > whole_size) continue;
    delta.from = sha256_hex(reference);
    delta.sha256 = sha256_hex(delta.bytes);
    delta.path = std::string(kListDeltaFolder) + "/" + delta.sha256 + ".zst";
    deltas.push_back(std::move(delta));
  }
  return deltas;
}

Json delta_member(const std::vector<DocumentDelta>& deltas) {
  Json member = Json::array();
  for (const DocumentDelta& delta : deltas) {
    member.push_back(Json{{"from", delta.from},
                          {"url", delta.path},
                          {"size", delta.bytes.size()},
                          {"sha256", delta.sha256}});
  }
  return member;
}

std::vector<ReleaseRecord> kept_beside_new(const std::vector<ReleaseRecord>& in_tree,
                                           std::uint64_t keep) {
  // Testing for 0 first keeps `keep` - 1 from wrapping around to a huge count. With 5 releases in
  // the tree, `keep` 3 returns the first 2, and 0 or 1 returns none.
  const std::size_t count =
      static_cast<std::size_t>(std::min<std::uint64_t>(in_tree.size(), keep == 0 ? 0 : keep - 1));
  return std::vector<ReleaseRecord>(in_tree.begin(), in_tree.begin() + count);
}

}  // namespace quor::publish
