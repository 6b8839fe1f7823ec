#pragma once
// The two signed lists (the manifest and the verification index) of the release a client folder
// was last brought to, kept in the data folder. The next release may send its lists as deltas
// against them (verify/document_delta.h), and a run of the same release takes them as they are:
// either way what the run uses is checked against the release's signature as any list is.
//
// Named by the client folder: documents/<SHA-256 of its canonical path>.manifest.json and
// .verify_index.tsv in the data folder, private to the player. Bounded: each list at most the
// launcher's limit for it (a larger file is not read), one of each per client folder, replaced by
// each run on that folder that ends well, and those of kHeldFolders client folders at most: a run
// that writes its lists removes the lists of the folders written longest ago beyond that. Only a
// plain file of the folder itself is a held list: a link, a FIFO or a folder in its place, or the
// folder reached through a link, is none, and no list is written through a link.
#include <cstdint>
#include <optional>
#include <string>

namespace quor::patch {

enum class ListKind { manifest, verify_index };

struct HeldText {
  std::string text;
  std::string sha256;  // of `text`; empty when nothing is held
};

// One list around a run: what the data folder holds, read when first asked for, and what the run
// took from the service (whole or as a delta) once its signature held.
struct RunList {
  std::optional<HeldText> held;
  std::optional<bool> held_is_current;  // the release's signature holds over the held text
  std::string taken;                    // empty: the run took none, or used the held text as it is
};

// The run's thread only.
struct ListTexts {
  std::string client_dir;
  RunList manifest;
  RunList index;
};

RunList& run_list(ListTexts& lists, ListKind kind);
// The held text of `kind`, read from the data folder on the first call.
HeldText& held_text(ListTexts& lists, ListKind kind);

std::string held_list_path(const std::string& client_dir, ListKind kind);

// At the end of a run that ended well: each list the run took becomes the held one, atomically
// replaced; then the bound on client folders. Failures are silent: the next run fetches whole
// lists.
void keep_taken_lists(const ListTexts& lists);

inline constexpr const char* kHeldListFolder = "documents";
inline constexpr std::size_t kHeldFolders = 8;

}  // namespace quor::patch
