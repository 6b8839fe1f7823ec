#pragma once
// One run at a time per client folder, whichever launcher process starts it: two runs would write
// the same staging files and replace each other's files.
#include <string>

#include "patch/run_state.h"
#include "platform/platform.h"

namespace quor::patch {

// Three locks, which every run takes in this order, so that two runs never wait for each other
// crosswise:
//  - on the folder itself: meets every run of this edition on it, by whatever name and from
//    whatever data folder;
//  - on the lock file ".quor_lock" in the folder, with the byte-range lock both editions take the
//    same way: meets the other edition, and the Windows edition under Wine from any prefix, whose
//    other locks live in that prefix's own namespace and data folder;
//  - on a lock file in the data folder named after the folder's canonical path: meets every run of
//    this player on that path, also after the folder was moved away and another made in its place
//    (the first run goes on working on the path, not on the folder it locked), and where the
//    folder's file system cannot lock at all.
struct ClientFolderLock {
  platform::FolderLock folder;
  platform::FileRangeLock in_folder;
  platform::FileLock by_path;
};

// Takes all three, waiting a few seconds in all for another run to end. A run goes on when at
// least one of them is held; otherwise it ends, having changed nothing, with "Another launcher is
// updating this client folder: <folder>" when another run holds any, or "Cannot lock this client
// folder against other launchers: <folder>" when none can be had at all. False when the run
// ended.
bool lock_client_folder(RunState& run, ClientFolderLock& lock);

}  // namespace quor::patch
