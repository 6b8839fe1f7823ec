#pragma once
// Rebuilding one file from its delta (file_delta.h): the old file, as the check found it, is the
// reference; the new bytes go into a file of their own in the staging folder, and take the
// staging file's place only once their digest is the listed one. Neither file is read into
// memory: both are mapped (platform.h, FileMapping), the old one read-only and reached from the
// held client folder, never through a link. Whatever goes wrong, the old file and the staging
// file (with what an interrupted run kept in it) are as they were: the file is then rebuilt from
// chunks.
#include <cstdint>
#include <string>
#include <string_view>

#include "patch/install_state.h"
#include "patch/repair/repair_steps.h"
#include "platform/platform.h"

namespace quor::patch {

// How applying a delta to one file ended.
enum class DeltaOutcome {
  applied,          // the staging file holds the new file, its digest the listed one
  old_file_changed, // not the old file the check found (gone, another size or time, a link)
  no_room,          // the old file could not be mapped, or the new one made or mapped
  undecodable,      // not one zstd frame of the new file's size, or the decoder failed
  other_bytes,      // decoded, but to other bytes than listed
  fault,            // the system failed a read or write of a mapped file
};

// A zstd decoder, kept from delta to delta: one costs an allocation of some 100 KiB.
class DeltaDecoder {
 public:
  DeltaDecoder();
  ~DeltaDecoder();
  DeltaDecoder(const DeltaDecoder&) = delete;
  DeltaDecoder& operator=(const DeltaDecoder&) = delete;

  // Decodes `delta`, one frame of exactly output.size() bytes, into the mapping `output` with
  // `old` as its reference, and gives the digest of what it wrote. `applied` only then.
  DeltaOutcome decode(std::string_view delta, const platform::FileMapping& old,
                      platform::FileMapping& output, std::string& digest);

 private:
  void* context_ = nullptr;  // a ZSTD_DCtx
};

// The name in the staging folder that a file's delta is decoded into, beside its staging file.
std::string delta_output_name(const FilePlan& file);

// Applies `delta_object` (its digest checked already) to the old file `file.path` of `client`,
// which must still be the file the check found (`found`: its size and last-write time), and puts
// the result in place of the file's staging file in `staging`; `identity` then names it.
// Any thread: every file it touches is the plan file's own.
DeltaOutcome apply_file_delta(const platform::HeldFolder& client, const FileStamp& found,
                              std::string_view delta_object, const FilePlan& file,
                              const platform::HeldFolder& staging, DeltaDecoder& decoder,
                              platform::FileIdentity& identity);

}  // namespace quor::patch
