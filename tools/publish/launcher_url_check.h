#pragma once
// A launcher address that does not serve the launcher being published is tried by every
// launcher three times a run and then dropped without a word: its players never update. The
// build checks each address before it writes anything. An address that points into the tree --
// below one of the tree's --mirror addresses, or ending in the place the tree keeps a launcher
// edition at -- must name the file the tree holds once the build is done; any other address is
// fetched with the launcher's own transfer code, and what it serves must be the launcher, byte
// for byte.
#include <ostream>
#include <string>
#include <vector>

namespace quor::publish {

struct PublishedLauncher {
  std::string option;     // its address option, for messages: "--launcher-url"
  std::string url;
  std::string tree_path;  // where the build puts it in the tree
  const std::string* bytes = nullptr;
};

// Throws PublishError naming the option, the address and what it serves, for the first address of
// `launchers` that would not serve its launcher after the build into `out_dir`. Every edition
// being published is in `launchers`: an address may name the place of another edition.
void check_launcher_urls(const std::vector<PublishedLauncher>& launchers,
                         const std::vector<std::string>& mirrors, const std::string& out_dir);

// For a publish without a network: says on `err` that the addresses were not checked.
void warn_unchecked_launcher_urls(const std::vector<PublishedLauncher>& launchers,
                                  std::ostream& err);

// The tree's places of the launcher editions (the one and only place each edition has).
inline constexpr const char* kLinuxLauncherTreePath = "launcher/linux-x64/Quor_Launcher";
inline constexpr const char* kWindowsLauncherTreePath = "launcher/Quor_Launcher.exe";

}  // namespace quor::publish
