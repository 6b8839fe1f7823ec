#pragma once
// A file's delta from the previous release, as the manifest offers it in the file's optional
// member "delta": {"from": <digest of the old file>, "from_size": <its size>, "sha256": <digest
// of the delta object>, "size": <its size>, "url": <its address, relative to the mirrors>}.
// The object is one zstd frame that rebuilds the new file with the old file as its reference
// prefix (what `zstd --patch-from=<old> -d` reads). Launchers that do not know the member pass it
// over; this one uses it only when its file holds exactly those old bytes, and rebuilds from
// chunks whenever it cannot.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace quor::patch {

// The largest delta object a launcher takes: it is held in memory while it is applied, within
// the memory a download may take.
inline constexpr std::uint64_t kMaxDeltaBytes = 64ull * 1024 * 1024;
// The largest old or new file a delta is made for or applied to: a zstd window of 2^31 bytes,
// the most a 64-bit decoder takes, covers such an old file.
inline constexpr std::uint64_t kMaxDeltaFileBytes = 2ull * 1024 * 1024 * 1024;
inline constexpr int kMaxDeltaWindowLog = 31;

struct FileDelta {
  std::string from;  // digest of the old file it applies to
  std::uint64_t from_size = 0;
  std::string sha256;  // of the delta object as served
  std::uint64_t size = 0;
  std::string url;
};

// The "delta" member of the manifest element `element`, whose file the list gives `listed_size`
// bytes, when it is one this launcher can use: digests of 64 lower-case hex digits, an object of 1
// to kMaxDeltaBytes bytes, old and new files of at most kMaxDeltaFileBytes, the new one not
// empty, an address. Nothing otherwise -- absent, members of other types or out of bounds --
// and never an error: the file is then rebuilt from chunks, as by a launcher that does not know
// the member.
std::optional<FileDelta> read_file_delta(const Json& element, std::uint64_t listed_size);

// True when `object` is what a delta object must be for a new file of `file_size` bytes: one
// zstd frame announcing exactly that size, and nothing after it.
bool is_delta_frame_for(std::string_view object, std::uint64_t file_size);

}  // namespace quor::patch
