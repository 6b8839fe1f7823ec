/*
 * Fetches a realm's JSON document and turns body text into events for the page. The fetch and the
 * two converters share no state, and the converters work on the text alone. Unusable text becomes
 * an offline event in the status converter and no event at all in the other.
 */
#include "status/realm_documents.h"

#include <utility>

#include "status/next_event.h"

namespace quor::status {
namespace {

constexpr std::int32_t kNoRetries = 0;

// The document, or none when the text is not strict JSON or nests too deeply (parse_json).
std::optional<Json> parse_document(const std::string& body) {
  Json document;
  std::string ignored;
  if (!parse_json(body, document, ignored)) return std::nullopt;
  return document;
}

}  // namespace

patch::TransferResult fetch_realm_document(patch::TransferSession* session,
                                           const std::string& url,
                                           const std::atomic<bool>* stop) {
  return patch::transfer_get_with_retry(session, url, kRealmRequestTimeoutMs, kNoRetries, {}, stop,
                                        kMaxRealmDocumentBytes);
}

Json offline_status_event() { return Json{{"type", "serverStatus"}, {"ok", false}}; }

Json status_event_from_body(const std::string& body) {
  std::optional<Json> document = parse_document(body);
  if (!document) return offline_status_event();
  // A bare `null` is valid JSON and gives an event without an "ok" member, unlike the offline
  // event.
  if (document->is_null()) return Json{{"type", "serverStatus"}};
  if (!document->is_object()) return offline_status_event();
  Json event = std::move(*document);
  // Set last so that it replaces any "type" in the document; the other members pass through
  // unchecked.
  event["type"] = "serverStatus";
  return event;
}

std::optional<Json> next_event_from_body(const std::string& body) {
  const std::optional<Json> document = parse_document(body);
  if (!document || !document->is_object()) return std::nullopt;
  try {
    const auto ok = document->find("ok");
    // The type is tested before the value is read, so "ok": 1 gives no event rather than an
    // exception.
    if (ok == document->end() || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
    const auto events = document->find("events");
    if (events == document->end() || !events->is_array()) return std::nullopt;

    const PickedEvent picked = pick_next_event(*events);
    if (!picked.index) return std::nullopt;
    const Json& entry = (*events)[*picked.index];
    // With an "upcoming" entry at 30 seconds and a "live" one with 500 remaining, the live one is
    // sent with "sec_delta" 500. An entry that is not live and gives no start time carries
    // kNoSeconds.
    return Json{{"type", "nextEvent"},
                {"title", entry.value("title", std::string())},
                {"status", entry.value("status", std::string())},
                {"sec_delta", picked.sec},
                {"server_unix", read_i32(*document, "server_unix", 0)}};
  } catch (const Json::type_error&) {
    return std::nullopt;  // a member of the wrong type: the whole document is passed over
  }
}

}  // namespace quor::status
