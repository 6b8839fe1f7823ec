#pragma once
// The files of a client folder that make up a release.
#include <cstdint>
#include <string>
#include <vector>

namespace quor::publish {

struct ClientFile {
  std::string rel;   // "/" separated, relative to the client folder
  std::string full;  // path to open
  std::uint64_t size = 0;
};

// Every regular file below `client_dir`, sorted by the bytes of `rel`. The launcher's own state
// in a client folder (".quor_version", ".quor_version.tmp", ".quor_lock", ".quor_staging") is
// left out. Throws PublishError for a symbolic link, a special file, a name the launcher would
// refuse, or two names the launcher would take for one file (letter case folded as Windows folds
// it) or for a file inside a file.
std::vector<ClientFile> scan_client(const std::string& client_dir);

}  // namespace quor::publish
