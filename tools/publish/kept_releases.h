#pragma once
// What the releases of a tree need. A launcher may hold any release the tree keeps: the one it
// serves, those its record lists (docs/history.json: the builds --keep keeps), and any other
// release.json below it, such as a channel's, with the record beside it. Each names its
// documents, and its manifest names its chunk objects. A kept release whose manifest cannot be
// read is an error, never a guess: what it needs would be unknown.
#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace quor::publish {

struct KeptRelease {
  std::string game_version;
  std::uint64_t serial = 0;
  bool served = false;   // a release.json of the tree, not only an entry of a record
  std::string folder;    // the folder of its release.json or record, relative to the tree; "" top
};

struct KeptReleases {
  std::vector<KeptRelease> releases;
  // Tree paths of every document and chunk object they name.
  std::set<std::string> named;
  // Unix time by which every release the tree no longer keeps had stopped being served, and the
  // source of that time, for the report.
  std::int64_t earlier_replaced = 0;
  std::string earlier_replaced_from;
};

// The folders of the tree that hold a release.json: "" for the tree's own, then each folder below
// it (a channel's) in name order. Links are not followed, and the chunk and document folders are
// not searched. Throws PublishError when the tree serves no release.json of its own.
std::vector<std::string> release_folders(const std::string& tree);

// Everything the kept releases of `tree` name. Throws PublishError naming the release and the
// reason when what a kept release needs cannot be told: its release.json is no JSON object, its
// manifest is missing, damaged (its content does not match its name), named by an absolute
// address, or not a list of files with chunks.
KeptReleases kept_releases(const std::string& tree, std::ostream& err);

// The documents and chunk objects the release.json `release_bytes` of the folder `folder` names,
// as tree paths, read from `tree`. Throws PublishError as kept_releases does.
std::set<std::string> objects_named_by_release(const std::string& tree, const std::string& folder,
                                               const std::string& release_bytes);

// The chunk objects (tree paths) the manifest `bytes` names; `name` for messages. Throws
// PublishError for a manifest that is no JSON object with a list of files and their chunks.
std::set<std::string> chunk_objects_named(const std::string& bytes, const std::string& name);

// "game version 1.2.0, serial 7".
std::string describe(const KeptRelease& release);

}  // namespace quor::publish
