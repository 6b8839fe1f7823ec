// The stamp cache (file_index.json) as a run reads it at its start and rewrites it at its end.
// The fast reader must agree with the JSON library's reading on every cache, down to the type
// error; and what the end of a run writes over the cache reads back with the new stamp in it.
#include <cstdint>
#include <string>

#include "common/json.h"
#include "harness.h"
#include "patch/install_state.h"
#include "support/stamp_readings.h"

namespace {

using quor::Json;
using quor::fuzz::require;
using quor::patch::StampTable;
using quor::test::describe_stamps;
using quor::test::read_stamps_with;
using quor::test::StampReading;

constexpr const char* kClientDir = "/games/Dravelin";

// What the end of a run does: the cache as read, one renewed stamp, written compactly. Only for a
// cache the run could read: one with a stamp member of the wrong type ends the run first.
void check_rewrite(const std::string& text) {
  Json index = quor::patch::stamp_cache_from_text(text);
  try {
    quor::patch::folder_stamps(index, kClientDir)["renewed"] =
        quor::patch::make_stamp(7, 8, "ab");
  } catch (const Json::type_error&) {
    return;  // a cache whose top level is neither an object nor null ends the run
  }
  const std::string written = index.dump(-1, ' ', false, Json::error_handler_t::replace);
  const StampTable reread = quor::patch::folder_stamps_from_text(written, kClientDir);
  const auto renewed = reread.find("renewed");
  require(renewed != reread.end() && renewed->second.size == 7 && renewed->second.mtime == 8 &&
              renewed->second.sha256 == "ab",
          "the rewritten cache holds the renewed stamp");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = quor::fuzz::input_text(data, size);
  const StampReading reference = read_stamps_with([&text] {
    Json index = quor::patch::stamp_cache_from_text(text);
    return quor::patch::load_stamp_table(quor::patch::folder_stamps(index, kClientDir));
  });
  const StampReading fast =
      read_stamps_with([&text] { return quor::patch::folder_stamps_from_text(text, kClientDir); });
  require(reference.threw == fast.threw, "both readers throw, or neither");
  require(reference.error == fast.error, "both readers throw the same type error");
  require(describe_stamps(reference.stamps) == describe_stamps(fast.stamps),
          "both readers find the same stamps");
  if (!reference.threw) check_rewrite(text);
  return 0;
}
