#pragma once
// The record of accepted serials: per release key (its public key as 64 hex digits), the highest
// serial this launcher accepted, in release_serials.json in the data folder. Several launcher
// processes share it (the window's runs, a --verify-only beside them, runs on other client
// folders), so each reads, compares and replaces it while it holds the record's lock: the serial
// compared is then the serial replaced, and a recorded serial never goes down.
#include <cstdint>
#include <map>
#include <string>

#include "platform/platform.h"

namespace quor::patch {

struct AcceptedSerials {
  // `damaged`: a plain file that cannot be read, or holds anything but such a record; what it
  // held is then unknown. `in_the_way`: something else has the record's name (a folder, a link,
  // a pipe...), which is not the launcher's to read or to replace.
  enum class State { absent, known, damaged, in_the_way };
  State state = State::absent;
  std::map<std::string, std::uint64_t> by_key;
  // For `in_the_way`: what is there, "a folder", "a link" or "something other than a file".
  std::string in_the_way;
};

std::string accepted_serials_path();
// Reads the record without following a link to it.
AcceptedSerials read_accepted_serials();
// What read_accepted_serials makes of a plain file holding `text`.
AcceptedSerials accepted_serials_from_text(const std::string& text);
// The text the record is written as.
std::string accepted_serials_text(const AcceptedSerials& serials);

// Takes the record's lock, waiting a while for another launcher that holds it. Empty once held;
// else why no serial can be recorded now.
std::string lock_accepted_serials(platform::FileLock& lock);

// Raises the serial of `key` to `serial` (never lowers it) and replaces the record with what
// `serials` then holds, keeping the other keys. Empty once it is on disk; else why it is not (the
// old record stays). Only with the record's lock held.
std::string record_accepted_serial(AcceptedSerials& serials, const std::string& key,
                                   std::uint64_t serial);

}  // namespace quor::patch
