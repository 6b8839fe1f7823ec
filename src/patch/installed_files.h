#pragma once
// What the launcher installed in a client folder: `.quor_installed`, the files the last release
// it fully installed there listed, each with the size and digest it installed. A later release
// that no longer lists one of them lets the launcher remove it (and reuse its bytes first), while
// a file it never installed -- the player's screenshots, logs, settings or mods -- is never named
// here and so never touched. It lives in the client folder, beside the version marker, so that it
// travels with a copied folder and describes the files that are really there.
//
// The file: a first line "quor-installed 1 <what names the list>" (the signature of the list's
// document, or the list's digest), then one JSON array per line, ["<path>",<size>,"<sha256>"]. A
// run whose list the first line names (nearly every run) reads nothing more.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "patch/install_state.h"
#include "patch/path_rules.h"
#include "patch/verify/file_list.h"

namespace quor::patch {

struct InstalledFile {
  std::string path;  // as the release listed it
  std::uint64_t size = 0;
  std::string sha256;
};

// The largest record there is. It names one list's files (and a few an earlier list named that
// could not be removed yet), and no list is larger than the manifest that gives it, while a
// file's line here is shorter than its element there: a larger file was never written by a
// launcher, and is refused unread.
inline constexpr std::uint64_t kMaxInstalledRecordBytes = kMaxManifestBytes;

// The digest that names a verification list: every entry's path, size and digest, in order.
std::string installed_list_digest(const std::vector<FileEntry>& entries);

// What the record's first line names its list by; empty when there is no record or it is not one.
std::string read_installed_digest(const std::string& client_dir);

// The files the record names that `entries` does not list: no listed path names the same file in
// this edition's client folder (path_rules.h, ClientFileKeyEqual; "Data/a" is another file than
// "data/a" on Linux, the same on Windows). False when there is no record, or it is damaged
// anywhere, or larger than kMaxInstalledRecordBytes (then nothing is known: the caller removes
// nothing); paths that break the path rule are left out. Read a block at a time: what is held is
// the files kept, one line and a block, never the whole record.
// `listed_sizes`, when given, receives the size the record gives each file the list still names
// (what may be read of its old bytes).
using RecordedSizes =
    std::unordered_map<std::string, std::uint64_t, ClientFileKeyHash, ClientFileKeyEqual>;
bool read_unlisted_installed_files(const std::string& client_dir,
                                   const std::vector<FileEntry>& entries,
                                   std::vector<InstalledFile>& unlisted,
                                   RecordedSizes* listed_sizes = nullptr);

// The same two steps on a record's text: what the reading makes of a file holding `text`, every
// file kept (read in pieces of `block` bytes, all at once when 0: the pieces change nothing), and
// what write_installed_files writes. A digest holds no line break. A file whose digest is no
// SHA-256 (a list may give one the version fast path then accepts) is left out: no file of its
// ever hashes to it, so it could never be removed as installed.
bool installed_files_from_text(const std::string& text, std::vector<InstalledFile>& files,
                               std::size_t block = 0);
std::string installed_files_text(const std::string& digest,
                                 const std::vector<InstalledFile>& files);

// Replaces the record atomically with the files of the list `listed` and the files of `pending`,
// still to be removed by a later run. `digest` is what the next run compares with what names its
// list: the record names it when it holds the list exactly; with files pending it names anything
// else, so that the next run tries them again. Pending files that would make the record larger
// than a record can be are left out: forgotten, they stay where they are, as the player's files
// do.
bool write_installed_files(const std::string& client_dir, const std::string& digest,
                           const std::vector<InstalledFile>& listed,
                           const std::vector<InstalledFile>& pending);

}  // namespace quor::patch
