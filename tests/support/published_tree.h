#pragma once
// A service tree as the tests of prune and upload look at it, read with the test's own code rather
// than the publisher's: what a release names, which content objects a tree holds, and a launcher
// run that installs from a server into a fresh folder.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quor/patch/sync.h"

namespace quor::test {

// The documents (with their detached signatures) and chunk objects that the release.json
// `release_bytes` of `tree` names, as tree paths.
std::set<std::string> named_objects(const std::string& tree, const std::string& release_bytes);

// The files below chunks/ and docs/ of `tree` (links and folders not counted), as tree paths.
std::set<std::string> content_files(const std::string& tree);

// Every file below `tree` with its bytes, by tree path; folders, links and the lock file left out.
std::map<std::string, std::string> tree_files(const std::string& tree);

// Sets the last write of every file below `tree` to `hours` hours ago.
void age_files(const std::string& tree, std::int64_t hours);

// A launcher run from `base_url` into a new folder below `work_dir`; the result, with the folder
// in `client_dir` when given.
patch::SyncResult install_fresh(const std::string& base_url, const std::string& work_dir,
                                std::string* client_dir = nullptr);

}  // namespace quor::test
