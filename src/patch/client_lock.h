#pragma once
// One run at a time per client folder, whichever launcher process starts it: two runs would write
// the same staging files and replace each other's files.
#include <string>

#include "patch/run_state.h"
#include "platform/platform.h"

namespace quor::patch {

// Two locks, which every run takes in this order, so that two runs never wait for each other
// crosswise:
//  - on the folder itself: meets every run on it, by whatever name and from whatever data folder;
//  - on a lock file in the data folder named after the folder's canonical path: meets every run of
//    this player on that path, also after the folder was moved away and another made in its place
//    (the first run goes on working on the path, not on the folder it locked), and where the
//    folder's file system cannot lock at all.
struct ClientFolderLock {
  platform::FolderLock folder;
  platform::FileLock by_path;
};

// Takes both, waiting a few seconds for another run to end. A run goes on when at least one of
// them is held; otherwise it ends, having changed nothing, with "Another launcher is updating this
// client folder: <folder>" when another run holds either, or "Cannot lock this client folder
// against other launchers: <folder>" when neither can be had at all. False when the run ended.
bool lock_client_folder(RunState& run, ClientFolderLock& lock);

}  // namespace quor::patch
