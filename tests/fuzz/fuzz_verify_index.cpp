// The verification index as the engine reads it once it is decompressed and its signature
// accepted. Whatever the text, every entry kept names a path that may be touched, inside the client
// folder, and the total is the sum of the sizes; a refusal names the path it refuses and why.
#include <cstdint>
#include <string>
#include <vector>

#include "common/text.h"
#include "file_list_rules.h"
#include "harness.h"
#include "patch/verify/file_list.h"

namespace {

constexpr const char* kClientDir = "/games/Dravelin";

// A path never swallows a column or the next line.
void require_whole_columns(const std::vector<quor::patch::FileEntry>& entries) {
  for (const quor::patch::FileEntry& entry : entries) {
    quor::fuzz::require(entry.path.find_first_of("\t\n") == std::string::npos,
                        "a path never swallows a column or a line");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = quor::fuzz::input_text(data, size);
  std::vector<quor::patch::FileEntry> entries;
  std::uint64_t total = 0;
  std::string error;
  if (quor::patch::parse_verify_index(text, kClientDir, entries, total, error)) {
    quor::fuzz::require(error.empty(), "an accepted index leaves no error");
    quor::fuzz::require_sound_file_list(entries, total, kClientDir);
    require_whole_columns(entries);
  } else {
    bool known = false;
    for (const char* refusal :
         {"Unsafe manifest path rejected: ", "Duplicate manifest path rejected: ",
          "Reserved manifest path rejected: ", "Manifest path inside a listed file rejected: "}) {
      known = known || quor::starts_with(error, refusal);
    }
    quor::fuzz::require(known, "a refused index names the path it refuses and why");
  }
  return 0;
}
