#pragma once
// An installed game in a folder, as a run leaves it: the launcher's files with its record of
// them and the version marker, beside files of the player's; and what a folder holds, to tell
// that a move or an uninstall changed nothing, or exactly what it should.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "patch/install_state.h"
#include "patch/installed_files.h"
#include "patch/sha256.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace quor::test {

struct TestGameFile {
  std::string path;
  std::string bytes;
};

// The launcher's files of the test game, and the player's beside them.
inline std::vector<TestGameFile> game_files_of_the_test() {
  return {{"engine.exe", std::string(70000, 'e')},
          {"data/a.pak", std::string(300000, 'a') + "end"},
          {"data/sub/b.pak", "bb"},
          {"maps/castle.map", std::string(5000, 'c')},
          {"readme.txt", ""}};
}
inline std::vector<TestGameFile> player_files_of_the_test() {
  return {{"setting.ini", "[Display]\nWidth=1024\n"},
          {"screenshots/shot 1.png", std::string(2000, 's')},
          {"data/mods/own.pak", "the player's mod"}};
}

// Writes the game into `folder` as an install leaves it, and the player's files beside it.
inline void install_test_game(
    const std::string& folder, const std::vector<TestGameFile>& game = game_files_of_the_test(),
    const std::vector<TestGameFile>& player = player_files_of_the_test()) {
  std::vector<patch::InstalledFile> record;
  for (const TestGameFile& file : game) {
    write_file(folder + "/" + file.path, file.bytes);
    record.push_back(
        {file.path, file.bytes.size(), patch::sha256_hex(file.bytes.data(), file.bytes.size())});
  }
  for (const TestGameFile& file : player) write_file(folder + "/" + file.path, file.bytes);
  std::filesystem::create_directories(std::filesystem::u8path(folder + "/logs"));
  patch::write_installed_files(folder, "index:test", record, {});
  patch::write_installed_version(folder, "1.0.0");
}

// Every entry below `folder`, links not followed: a file as its bytes, a folder as "<folder>", a
// link as "<link>". The launcher's lock file says nothing of the game and is left out.
inline std::map<std::string, std::string> folder_contents(const std::string& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> contents;
  std::error_code error;
  const fs::path root = fs::u8path(folder);
  if (!fs::exists(fs::symlink_status(root, error))) return contents;
  for (fs::recursive_directory_iterator it(root, error), end; it != end; it.increment(error)) {
    std::string relative = it->path().lexically_relative(root).generic_u8string();
    if (relative == patch::kLockFileName) continue;
    const fs::file_status status = fs::symlink_status(it->path(), error);
    if (fs::is_symlink(status)) {
      contents[relative] = "<link>";
      it.disable_recursion_pending();
    } else if (fs::is_directory(status)) {
      contents[relative] = "<folder>";
    } else {
      contents[relative] = read_file(it->path().u8string());
    }
  }
  return contents;
}

// The file identity `path` names now (the same file after a rename, another after a copy).
inline platform::FileIdentity identity_at(const std::string& folder, const std::string& name) {
  platform::HeldFolder held;
  platform::FileIdentity identity;
  if (held.open(folder)) held.identify_file(name, identity);
  return identity;
}

}  // namespace quor::test
