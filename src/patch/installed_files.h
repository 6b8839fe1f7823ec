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
#include <cstdint>
#include <string>
#include <vector>

#include "patch/install_state.h"
#include "patch/verify/file_list.h"

namespace quor::patch {

struct InstalledFile {
  std::string path;  // as the release listed it
  std::uint64_t size = 0;
  std::string sha256;
};

// The digest that names a verification list: every entry's path, size and digest, in order.
std::string installed_list_digest(const std::vector<FileEntry>& entries);

// What the record's first line names its list by; empty when there is no record or it is not one.
std::string read_installed_digest(const std::string& client_dir);

// The files the record names. False when there is no record, or it is damaged anywhere (then
// nothing is known: the caller removes nothing); paths that break the path rule are left out.
bool read_installed_files(const std::string& client_dir, std::vector<InstalledFile>& files);

// The same two steps on a record's text: what read_installed_files makes of a file holding
// `text`, and what write_installed_files writes. A digest holds no line break.
bool installed_files_from_text(const std::string& text, std::vector<InstalledFile>& files);
std::string installed_files_text(const std::string& digest,
                                 const std::vector<InstalledFile>& files);

// The files of `installed` that `entries` does not list: no listed path names the same file, with
// letter case and separators folded as path_rules.h says.
std::vector<InstalledFile> unlisted_installed_files(const std::vector<InstalledFile>& installed,
                                                    const std::vector<FileEntry>& entries);

// Replaces the record atomically. `digest` is what the next run compares with what names its
// list: that name when the record holds the list exactly, else anything that differs (the record
// then also names files a run could not remove yet, and the next run tries again).
bool write_installed_files(const std::string& client_dir, const std::string& digest,
                           const std::vector<InstalledFile>& files);

}  // namespace quor::patch
