#pragma once
// The listed files of a client folder, reached from the folder held open: every folder on the way
// is opened level by level, never through a link, and a file is read only when it is a plain file
// reached so. Another user who may write the client folder can then make no check or reuse read a
// file elsewhere (a link to /proc/self/pagemap, to a file of the player's outside the folder), and
// a file reached through a link is never taken for the release's.
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quor::patch {

// The folders of listed files below a held client folder. Those of the last file looked up stay
// open for the next, since a release lists the files of a folder together: a file costs one open
// and no walk from the top. One per thread.
struct ClientFolders {
  const platform::HeldFolder* client = nullptr;
  std::vector<std::string> names;                           // the levels open now, outermost first
  std::vector<std::unique_ptr<platform::HeldFolder>> held;  // one per level of `names`
};

// The held folder that holds the listed `path` ("/"-separated), the path's last element in `name`;
// null when the client folder is not open or a folder on the way is missing, a link, or anything
// but a real folder.
const platform::HeldFolder* folder_holding(ClientFolders& folders, const std::string& path,
                                           std::string& name);

// Opens the listed file `path` with `reader`. ReadFailure::none when it is open; `missing` for a
// folder on the way that is not a real folder reached without a link, else what the open met.
platform::ReadFailure open_client_file(ClientFolders& folders, const std::string& path,
                                       platform::FileReader& reader);

}  // namespace quor::patch
