#pragma once
// The realm's status and events documents: fetching them, and the page events made from them.
// Neither document is signed; they only feed the display, so anything unusable is quietly
// reported as "offline" (status) or passed over (events).
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "patch/transfer/transfer.h"

namespace quor::status {

inline constexpr std::int32_t kRealmRequestTimeoutMs = 3000;
// Larger bodies fail the transfer with its "Response too large" error.
inline constexpr std::uint64_t kMaxRealmDocumentBytes = 1024 * 1024;

// One attempt, no retries, `stop` as the cancel flag. The result is usable only when `ok`.
patch::TransferResult fetch_realm_document(patch::TransferSession* session,
                                           const std::string& url,
                                           const std::atomic<bool>* stop);

// {"ok": false, "type": "serverStatus"}: nothing usable came from the status service.
Json offline_status_event();

// The "serverStatus" event for a fetched status body: an object as received with "type" set to
// "serverStatus"; a JSON null becomes {"type": "serverStatus"}; anything else (not JSON, an
// array, string, number or boolean, nested too deeply) is offline_status_event().
Json status_event_from_body(const std::string& body);

// The "nextEvent" event announced by a fetched events body: {"sec_delta", "server_unix",
// "status", "title", "type": "nextEvent"} for the entry pick_next_event chooses. None when no
// entry qualifies, or when the document is unusable: not JSON, not an object, "ok" not exactly
// true, "events" not an array, an entry that is not an object, a member of the wrong type.
std::optional<Json> next_event_from_body(const std::string& body);

}  // namespace quor::status
