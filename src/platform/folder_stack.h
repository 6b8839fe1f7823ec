#pragma once
// The folders of the last path looked up below a held folder, each held open and reached from the
// one above it, never through a link: shared by both editions' FolderTree; never included outside
// src/platform.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace quor::platform {

struct FolderStack {
  std::vector<std::string> names;                // the levels held now, outermost first
  std::vector<std::unique_ptr<HeldFolder>> held;  // one per level of `names`
};

// The held folder `folder` ("/"-separated, empty for `root` itself), opened from the deepest level
// the stack shares with it; null when a level is missing or no real folder reached without a
// link. Levels below a shared one that `folder` does not name are let go.
inline const HeldFolder* hold_folder(const HeldFolder& root, FolderStack& stack,
                                     std::string_view folder) {
  std::size_t level = 0;
  std::size_t begin = 0;
  while (begin < folder.size()) {
    const std::size_t end = std::min(folder.find('/', begin), folder.size());
    const std::string_view part = folder.substr(begin, end - begin);
    begin = end + 1;
    if (level < stack.names.size() && stack.names[level] == part) {
      ++level;
      continue;
    }
    stack.names.resize(level);
    stack.held.resize(level);
    auto next = std::make_unique<HeldFolder>();
    if (!next->open_inside(level == 0 ? root : *stack.held.back(), std::string(part), false)) {
      return nullptr;
    }
    stack.names.emplace_back(part);
    stack.held.push_back(std::move(next));
    ++level;
  }
  return level == 0 ? &root : stack.held[level - 1].get();
}

// `path` split at its last "/": the folder (empty at the top) and the name.
inline void split_tree_path(const std::string& path, std::string_view& folder,
                            std::string& name) {
  const std::size_t slash = path.rfind('/');
  folder = slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace quor::platform
