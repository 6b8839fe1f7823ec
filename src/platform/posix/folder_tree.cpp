// The files below a held folder, reached through the folders on the way held open (openat
// without following links), as cheap on Linux as looking them up by name.
#include <string>
#include <string_view>

#include "platform/folder_stack.h"
#include "platform/platform.h"

namespace quor::platform {

struct FolderTree::Folders {
  FolderStack stack;
};

FolderTree::FolderTree(const HeldFolder& root) : root_(root), folders_(new Folders) {}

FolderTree::~FolderTree() = default;

bool FolderTree::file_info(const std::string& path, FileInfo& info) {
  std::string_view folder;
  std::string name;
  split_tree_path(path, folder, name);
  const HeldFolder* held = hold_folder(root_, folders_->stack, folder);
  return held != nullptr && held->file_info(name, info);
}

ReadFailure FolderTree::open(const std::string& path, FileReader& reader) {
  reader.close();
  std::string_view folder;
  std::string name;
  split_tree_path(path, folder, name);
  const HeldFolder* held = hold_folder(root_, folders_->stack, folder);
  if (held == nullptr) return ReadFailure::missing;
  return reader.open(*held, name) ? ReadFailure::none : reader.failure();
}

}  // namespace quor::platform
