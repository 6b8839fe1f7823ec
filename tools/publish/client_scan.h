#pragma once
// The files of a client folder that make up a release.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quor::publish {

struct ClientFile {
  std::string rel;   // "/" separated, relative to the client folder
  std::string full;  // the client folder's path joined with rel, for messages only
};

// Every plain file below the held folder `client`, sorted by the bytes of `rel`. Each folder is
// listed through a handle opened relative to the one above it, never through a link. The
// launcher's own state in a client folder (".quor_version", ".quor_version.tmp", ".quor_lock",
// ".quor_staging") is left out. Throws PublishError for a symbolic link, a special file, a name
// the launcher would refuse, or two names the launcher would take for one file (letter case
// folded as Windows folds it) or for a file inside a file.
std::vector<ClientFile> scan_client(const platform::HeldFolder& client);

// Why the entry `full` cannot be published, as a sentence naming it: a symbolic link, or
// anything else that is neither a plain file nor a folder.
std::string refusal_of_entry(const std::string& full);

// Why the folder `full` could not be opened, `error` being the system's error number: a link or
// something else that has taken the place of the folder is named as refusal_of_entry() names it.
std::string refusal_of_folder(const std::string& full, std::uint32_t error);

}  // namespace quor::publish
