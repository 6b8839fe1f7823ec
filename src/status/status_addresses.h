#pragma once
// Addresses of the realm's status and events services. The status address is the player's
// preference; the events address is derived from it; a fixed status address over plain HTTP
// stands in when the realm's primary host cannot be reached.
#include <string>

namespace quor::status {

// The events service beside a status address:
//   ""                                   -> "https://" + primary host + "/api/events"
//   "<anything>/api/status<rest>"        -> "<anything>/api/events" (the rest, a query, is dropped)
//   "<scheme>://<authority>/<path>"      -> "<scheme>://<authority>/api/events"
//   "<authority>/<path>" (no scheme)     -> "<authority>/api/events"
std::string events_url_from_status_url(const std::string& status_url);

// "http://" + the build's fallback service address + "/api/status".
std::string fallback_status_url();

// Whether `status_url` names the primary service host (plain, case-sensitive substring), so that
// a failed fetch of it earns one more try at the fallback status address.
bool names_primary_host(const std::string& status_url);

}  // namespace quor::status
