#include "patch/client_files.h"

#include <string_view>

namespace quor::patch {

const platform::HeldFolder* folder_holding(ClientFolders& folders, const std::string& path,
                                           std::string& name) {
  if (folders.client == nullptr || !folders.client->is_open()) return nullptr;
  std::size_t level = 0;
  std::size_t begin = 0;
  for (std::size_t slash = path.find('/'); slash != std::string::npos;
       begin = slash + 1, slash = path.find('/', begin), ++level) {
    const std::string_view part(path.data() + begin, slash - begin);
    if (level < folders.names.size() && folders.names[level] == part) continue;
    // Another folder from here down: what was open below this level is of no use now.
    folders.names.resize(level);
    folders.held.resize(level);
    const platform::HeldFolder& parent = level == 0 ? *folders.client : *folders.held.back();
    auto next = std::make_unique<platform::HeldFolder>();
    if (!next->open_inside(parent, std::string(part), false)) return nullptr;
    folders.names.emplace_back(part);
    folders.held.push_back(std::move(next));
  }
  name = path.substr(begin);
  return level == 0 ? folders.client : folders.held[level - 1].get();
}

platform::ReadFailure open_client_file(ClientFolders& folders, const std::string& path,
                                       platform::FileReader& reader) {
  std::string name;
  const platform::HeldFolder* folder = folder_holding(folders, path, name);
  if (folder == nullptr) return platform::ReadFailure::missing;
  if (!reader.open(*folder, name)) return reader.failure();
  return platform::ReadFailure::none;
}

}  // namespace quor::patch
