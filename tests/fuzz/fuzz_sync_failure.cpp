// What the player is told of a failed run, for any text a run can end with: the engine's texts
// end with names the patch service chose (a chunk's address, a path) and numbers its HTTP client
// reported. Whatever the text, it falls into exactly one kind with a headline and advice; only the
// network's kinds are tried again; a text with "SECURITY ERROR" in it (but a stale release's) is
// always the security kind and never tried again, whatever name follows; and a name appended to
// an engine text of a known start changes nothing of its kind.
#include <string>

#include "app/sync_failure.h"
#include "harness.h"

namespace {

using quor::app::FailureAccount;
using quor::app::FailureKind;

bool is_network(FailureKind kind) {
  return kind == FailureKind::service_unreachable || kind == FailureKind::service_timeout ||
         kind == FailureKind::transfer_cut || kind == FailureKind::service_error;
}

void check(const std::string& error) {
  const FailureAccount account = quor::app::account_of_failure(error);
  quor::fuzz::require(*account.id != '\0' && *account.headline != '\0' && *account.advice != '\0',
                      "every kind has a name, a headline and advice");
  quor::fuzz::require(account.retried == is_network(account.kind),
                      "only the network's failures are tried again");
  const bool stale = error.rfind("SECURITY ERROR: release.json expired on ", 0) == 0;
  if (error.find("SECURITY ERROR") != std::string::npos && !stale) {
    quor::fuzz::require(account.kind == FailureKind::security && !account.retried,
                        "a SECURITY ERROR is the security kind, never tried again");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = quor::fuzz::input_text(data, size);
  check(text);
  // The input as the name at the end of texts of every start.
  for (const char* start : {"Chunk download failed (", "Failed fetching ", "Cannot write staging file: ",
                            "SECURITY ERROR: Invalid Ed25519 signature on ",
                            "Not enough disk space in "}) {
    check(start + text);
  }
  const FailureKind named = quor::app::account_of_failure("Cannot write staging file: " + text).kind;
  if (text.find("SECURITY ERROR") == std::string::npos) {
    quor::fuzz::require(named == FailureKind::folder_not_writable,
                        "a name does not change the kind of a text about a file");
  }
  return 0;
}
