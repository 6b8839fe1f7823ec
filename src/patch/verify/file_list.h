#pragma once
// The verification list (from the compressed verification index, or from the manifest) and the
// file manifest with its chunk lists.
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "patch/held_documents.h"
#include "patch/transfer/transfer.h"

namespace quor::patch {

struct FileEntry {
  std::string path;       // relative, as the service wrote it; already passed is_safe_manifest_path
  std::string full_path;  // join_client_path(client_dir, path)
  std::uint64_t size = 0;
  std::string sha256;
  std::string v;          // version label of the release in which the file last changed
  bool critical = false;
  // The player's once it exists (the game's settings, a file the game or the player writes): a
  // missing one is installed, an existing one is never checked, repaired, replaced or removed.
  // Listed so by the manifest's "player_file": true or the index's sixth column, and always for
  // the game's settings file (is_game_settings_path).
  bool player_file = false;
};

struct ChunkRef {
  std::string sha256;      // digest of the decompressed bytes; the chunk's identity
  std::string zst_sha256;  // digest of the compressed object; empty: not checked
  std::uint64_t raw_size = 0;
  std::uint64_t zst_size = 0;
  std::string url;         // relative to the mirrors
};

// Parses the decompressed verification index (TAB-separated path, size, sha256, v, critical mark
// and, optionally, a player-file mark) into entries; lines with fewer than four TABs are skipped.
// Only the first character of a mark counts, "1" setting it: a launcher that reads five columns
// takes the sixth for the rest of the fifth and passes over it. Fails on the first path that is
// unsafe ("Unsafe manifest path rejected: <path>"), one of the launcher's own names in the client
// folder ("Reserved manifest path rejected: <path>") or naming the file of an earlier line
// ("Duplicate manifest path rejected: <path>"); then on the first path inside another listed file
// ("Manifest path inside a listed file rejected: <path>", as "a/b" is inside "a"). Letter case
// and separators fold as path_rules.h says. The manifest form of the list follows the same rules.
bool parse_verify_index(const std::string& text, const std::string& client_dir,
                        std::vector<FileEntry>& entries, std::uint64_t& total_size,
                        std::string& error);

// Starts fetching the lists load_file_list and fetch_manifest will fetch (prefetch in
// transfer.h): the index, and the manifest when `with_manifest` or when there is no index. With
// `lists`, a list held as it is costs nothing and one the release offers a delta for costs the
// delta (document_delta.h).
void prefetch_file_lists(TransferSession* session, const std::vector<std::string>& mirrors,
                         const Json& release, bool with_manifest, ListTexts* lists = nullptr);

// The verification list from a manifest that passed its signature check, by the same rules:
// "Invalid manifest schema" without a "files" array, then the path and player_file checks.
bool manifest_file_entries(const Json& manifest, const std::string& client_dir,
                           std::vector<FileEntry>& entries, std::uint64_t& total_size,
                           std::string& error);

// Largest compressed object accepted for a document that decompresses to `raw_size` bytes: the
// worst case zstd can produce for that size, so a server cannot make the launcher hold more.
std::uint64_t compressed_document_limit(std::uint64_t raw_size);

// The manifest: compressed form when offered (signature over the decompressed bytes, no fallback
// after a bad signature), else the plain signed manifest. With `lists`, first from the held
// manifest (document_delta.h), and the text taken from the service goes to lists->manifest.
bool fetch_manifest(TransferSession* session, const std::vector<std::string>& mirrors,
                    const Json& release, Json& manifest, std::string& error,
                    ListTexts* lists = nullptr);

// The verification list: from the index when offered and usable, else from the manifest (then
// `manifest` holds it and `manifest_loaded` is true). With `lists`, as fetch_manifest says, for
// the index too.
bool load_file_list(TransferSession* session, const std::vector<std::string>& mirrors,
                    const Json& release, const std::string& client_dir,
                    std::vector<FileEntry>& entries, std::uint64_t& total_size, Json& manifest,
                    bool& manifest_loaded, std::string& error, ListTexts* lists = nullptr);

inline constexpr std::uint64_t kMaxVerifyIndexBytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxManifestBytes = 256ull * 1024 * 1024;

}  // namespace quor::patch
