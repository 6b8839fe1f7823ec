// What says how fresh a release is, for any input: the first byte picks the reader. The `serial`
// and `expires` members of a release.json (the rest of the input) are read or refused with a
// SECURITY ERROR, never thrown over; an RFC 3339 time that is read is written back as the same
// moment; and the record of accepted serials is read whole or taken as damaged, and what is
// written from a reading reads back the same.
#include <cstdint>
#include <string>

#include "common/json.h"
#include "common/utc_time.h"
#include "harness.h"
#include "patch/release/release_freshness.h"

namespace {

using quor::Json;
using quor::fuzz::require;
namespace patch = quor::patch;

void check_release(const std::string& text) {
  Json release;
  std::string ignored;
  if (!quor::parse_json(text, release, ignored)) return;
  patch::ReleaseFreshness freshness;
  const std::string failure = patch::read_release_freshness(release, freshness);
  require(failure.empty() || failure.rfind("SECURITY ERROR: release.json has ", 0) == 0,
          "a member not of its form is refused as a security error");
  if (!failure.empty() || !freshness.has_expiry) return;
  std::int64_t again = 0;
  require(quor::parse_rfc3339(quor::format_rfc3339(freshness.expires), again) &&
              again == freshness.expires,
          "an expiry read is written back as the same moment");
}

void check_time(const std::string& text) {
  std::int64_t when = 0;
  if (!quor::parse_rfc3339(text, when)) return;
  std::int64_t again = 0;
  require(quor::parse_rfc3339(quor::format_rfc3339(when), again) && again == when,
          "a time read is written back as the same moment");
}

void check_record(const std::string& text) {
  const patch::AcceptedSerials serials = patch::accepted_serials_from_text(text);
  if (serials.state != patch::AcceptedSerials::State::known) {
    require(serials.by_key.empty(), "a damaged record names no serial");
    return;
  }
  const patch::AcceptedSerials again =
      patch::accepted_serials_from_text(patch::accepted_serials_text(serials));
  require(again.state == patch::AcceptedSerials::State::known, "a written record reads back");
  require(again.by_key.size() == serials.by_key.size(), "a written record keeps every key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text = quor::fuzz::input_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      check_release(text);
      break;
    case 1:
      check_time(text);
      break;
    default:
      check_record(text);
      break;
  }
  return 0;
}
