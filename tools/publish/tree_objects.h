#pragma once
// The objects of a service tree by the names the publisher gives them. Chunk objects, delta
// objects and documents are named after their content and never change once written: prune may
// remove them, upload copies each once. The launcher executables keep fixed names and are replaced when a new one is
// published. Everything else in a tree (release.json and its signature, the record of releases,
// the lock, an operator's own files) is none of these.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quor::publish {

inline constexpr const char* kChunkFolder = "chunks";
inline constexpr const char* kDeltaFolder = "deltas";

// "chunks/<2 hex>/<64 hex>.zst" where the folder is the name's first two digits, as chunk_url()
// names a chunk object; lower-case hex only.
bool is_chunk_object_path(const std::string& tree_path);
// "deltas/<2 hex>/<64 hex>.zst", as delta_url() names a delta object, in the same form.
bool is_delta_object_path(const std::string& tree_path);
// "docs/<name>" for a name document_path() gives, and "docs/deltas/<64 hex>.zst" for a list's
// delta; the record docs/history.json is none.
bool is_document_object_path(const std::string& tree_path);
// Any of the three: what for_each_content_object visits.
bool is_content_object_path(const std::string& tree_path);

// Where the launcher executables live in a tree, whichever editions it offers.
const std::vector<std::string>& launcher_object_paths();

// One chunk object, delta object or document found in a tree.
struct TreeObject {
  std::string path;            // relative to the tree
  std::string name;            // its name in `folder`
  const platform::HeldFolder* folder = nullptr;  // only valid during the visit
  std::uint64_t size = 0;
  std::int64_t modified = 0;   // Unix time of its last write
};

// Calls `visit` for every chunk object, delta object and document of the tree `tree`, in the order
// of the folders (docs, docs/deltas, then chunks/00 to chunks/ff, then deltas/00 to deltas/ff) and
// of names within each. Only plain files count: a link, a folder or anything else with such a
// name is not the publisher's and is passed over, and no folder is entered through a link (the
// tree itself may be reached through one: the operator chose it). Throws PublishError naming a
// folder that cannot be listed.
void for_each_content_object(const std::string& tree,
                             const std::function<void(const TreeObject&)>& visit);

// The Unix time of the last write of the plain file `path` (not followed if it is a link); false
// when there is none.
bool last_write_time(const std::string& path, std::int64_t& unix_seconds);

// The tree path of a relative address a release or manifest names, without leading slashes; empty
// for an absolute address, which names an object somewhere else.
std::string tree_path_of(const std::string& address);

}  // namespace quor::publish
