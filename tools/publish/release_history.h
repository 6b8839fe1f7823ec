#pragma once
// Signed documents live under names derived from their content, and a small record in the tree
// says which of them each recent release uses. A launcher that accepted release.json N keeps
// finding N's documents after N+1 was published over the same tree, until N is older than the
// releases a build keeps.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "common/json.h"

namespace quor::publish {

inline constexpr const char* kDocumentFolder = "docs";
inline constexpr const char* kHistoryPath = "docs/history.json";
// The lists' deltas (document_deltas.h): docs/deltas/<sha256>.zst.
inline constexpr const char* kListDeltaFolder = "docs/deltas";

// Tree path of a document: "docs/<stem>-<first 16 hex digits of SHA-256(signed_bytes)><suffix>",
// e.g. "docs/manifest-0123456789abcdef.json". `signed_bytes` are the bytes the signature covers
// (for a compressed document, the decompressed ones), so the plain and compressed manifest share
// their name and the same content always gets the same name.
std::string document_path(const std::string& stem, const std::string& suffix,
                          const std::string& signed_bytes);

// One published release and the documents it names.
struct ReleaseRecord {
  std::string game_version;
  std::uint64_t serial = 0;             // 0: signed before releases carried one
  std::string release_sha256;           // of release.json as published
  std::vector<std::string> documents;   // tree paths, sorted, without duplicates
  // When this release took the place of the one served before it (RFC 3339, UTC), kept through
  // re-signing: every release older than it had been replaced by then. Empty for a tree's first
  // release and in records written before the member existed. Prune counts its grace from it.
  std::string served_since;
};

// The record of release.json `release_bytes`: every document address it names relative to the
// tree (with the launcher's defaults for the plain manifest and the changelog) and their detached
// ".sig" objects. Absolute addresses are someone else's; they are left out. Throws PublishError
// when the bytes are not a JSON object.
ReleaseRecord record_of(const std::string& release_bytes);

// A release.json larger than this is no release (the launcher reads documents of 256 MiB at most).
inline constexpr std::uint64_t kMaxReleaseBytes = 256ull * 1024 * 1024;

// The releases recorded in `out_dir`, newest first; empty when the tree has no record yet.
// Throws PublishError naming the file when the record exists but cannot be read.
std::vector<ReleaseRecord> read_history(const std::string& out_dir);

// The releases whose documents must stay, newest first: the record, with the release `out_dir`
// serves in front when the record does not have it (a tree from before the record existed, a
// release.json edited by hand, or a build that stopped between release.json and the record). A
// served release.json that is no JSON object is passed over with a warning on `err`.
std::vector<ReleaseRecord> releases_in_tree(const std::string& out_dir, std::ostream& err);

// Bytes of the record file.
std::string history_json(const std::vector<ReleaseRecord>& history);

// `latest` first, then the earlier records without another copy of the same release, at most
// `keep` in all. `latest` is served since now when it replaces a release of `history`.
std::vector<ReleaseRecord> with_latest(const std::vector<ReleaseRecord>& history,
                                       const ReleaseRecord& latest, std::size_t keep);

// The names document_path() gives ("manifest-0123456789abcdef.json", ...), and nothing else.
bool is_document_name(const std::string& name);

// Deletes each document file in the document folder, and each delta in the delta folder, that no
// record of `kept` names. Only names of the form document_path() gives, and the deltas' names,
// are ever deleted: the record, chunks, the launcher and anything an operator put there stay.
// Returns the deleted tree paths.
std::vector<std::string> remove_unused_documents(const std::string& out_dir,
                                                 const std::vector<ReleaseRecord>& kept);

}  // namespace quor::publish
