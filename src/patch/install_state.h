#pragma once
// What the engine remembers between runs: the stamp cache (file_index.json in the data folder,
// keyed by client folder) and the version marker (.quor_version in the client folder).
#include <cstdint>
#include <string>
#include <unordered_map>

#include "common/json.h"

namespace quor::patch {

struct FileStamp {
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // FILETIME
  std::string sha256;
};
using StampTable = std::unordered_map<std::string, FileStamp>;

std::string file_index_path();

// The whole stamp cache: an empty object when `full_check`, or when the file is missing,
// unreadable or not JSON (null counts as empty).
Json read_stamp_cache(bool full_check);
// The member of `index` for `client_dir`: created when absent, replaced by {} when not an object.
// Throws the JSON library's type error when `index` is neither an object nor null.
Json& folder_stamps(Json& index, const std::string& client_dir);
// Every object-valued member as a stamp; other members are skipped. Throws on wrong member types.
StampTable load_stamp_table(const Json& folder);
Json make_stamp(std::uint64_t size, std::uint64_t mtime, const std::string& sha256);
// Compact dump, atomically replaced; failures are silent (the old file stays).
void write_stamp_cache(const Json& index);

// What a run needs at its start: the stamps of `client_dir`, read with a validating parser that
// is fast enough for caches of hundreds of thousands of stamps and never builds the rest of the
// document. Same result and same type errors as
// load_stamp_table(folder_stamps(read_stamp_cache(false), client_dir)).
StampTable read_folder_stamps(const std::string& client_dir);
// The same two readings of a cache already in memory: what read_stamp_cache(false) and
// read_folder_stamps make of a file holding `text`.
Json stamp_cache_from_text(const std::string& text);
StampTable folder_stamps_from_text(std::string text, const std::string& client_dir);
// What a run does at its end: the cache as it is on disk (nothing of it when `full_check`), with
// the stamps of `client_dir` renewed from `renewed`, atomically replaced.
void save_renewed_stamps(const std::string& client_dir, bool full_check, const StampTable& renewed);

// The marker's version label; empty when there is none. `readable` (when given) turns false when
// a marker exists but could not be read: the installed version is then unknown, not absent.
std::string read_installed_version(const std::string& client_dir, bool* readable = nullptr);
// Does nothing for an empty version.
void write_installed_version(const std::string& client_dir, const std::string& version);

// Creates every missing folder above a file path; errors are ignored.
void make_parent_dirs(const std::string& path);

// Removes the staging folder of `client_dir` with all it holds, working from the client folder
// held open (a link in its place is removed, never followed), once a run has every file in place.
// Only while the run holds the folder lock. False when something is still there afterwards (a
// folder link that Wine cannot remove from inside, say).
bool remove_staging_folder(const std::string& client_dir);

// The name of a listed file's staging file in the staging folder: the digest of its path and
// ".tmp". The staging folder stays flat, and no listed path can collide with a staging name (a
// file "maps" staged as "maps.tmp" beside a listed folder "maps.tmp/", say).
std::string staging_file_name(const std::string& path);

// Names the engine reserves inside a client folder.
inline constexpr const char* kVersionMarkerName = ".quor_version";
inline constexpr const char* kStagingFolderName = ".quor_staging";
inline constexpr const char* kLockFileName = ".quor_lock";
inline constexpr const char* kInstalledFilesName = ".quor_installed";  // installed_files.h

}  // namespace quor::patch
