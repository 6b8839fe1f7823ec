// The realm's status and events documents as the poller reads them. Neither is signed, so
// anything may arrive. Whatever it is, the status event is an object of type "serverStatus" the
// page can be sent; an events document either names nothing or names one entry of a known status
// that no other entry outranks, in an event the page can be sent.
#include <cstdint>
#include <optional>
#include <string>

#include "app/host_events.h"
#include "common/json.h"
#include "harness.h"
#include "status/next_event.h"
#include "status/realm_documents.h"

namespace {

using quor::Json;
using quor::fuzz::require;

int rank_of(const std::string& status) {
  if (status == "live") return 0;
  if (status == "soon") return 1;
  return status == "upcoming" ? 2 : -1;
}

void check_status(const std::string& body) {
  const Json event = quor::status::status_event_from_body(body);
  require(event.is_object() && event.value("type", std::string()) == "serverStatus",
          "the status event is an object of type serverStatus");
  quor::app::serialise_host_event(event);  // throws, and so fails, when the page cannot get it
}

// No entry of the usable document beats the chosen one on status, then on seconds.
void check_choice(const std::string& body, const Json& event) {
  const Json events = Json::parse(body).at("events");
  const int chosen_rank = rank_of(event.at("status").get<std::string>());
  const std::int32_t chosen_sec = event.at("sec_delta").get<std::int32_t>();
  require(chosen_rank >= 0, "the chosen entry has a known status");
  for (const Json& entry : events) {
    const int rank = rank_of(entry.value("status", std::string()));
    if (rank < 0) continue;
    const std::int32_t sec = rank == 0 ? quor::read_i32(entry, "remaining_sec", 0)
                                       : quor::read_i32(entry, "next_in_sec",
                                                                quor::status::kNoSeconds);
    require(rank > chosen_rank || (rank == chosen_rank && sec >= chosen_sec),
            "no entry outranks the chosen one");
  }
}

void check_events(const std::string& body) {
  const std::optional<Json> event = quor::status::next_event_from_body(body);
  if (!event) return;
  require(event->value("type", std::string()) == "nextEvent", "the event is of type nextEvent");
  quor::app::serialise_host_event(*event);
  check_choice(body, *event);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body = quor::fuzz::input_text(data, size);
  check_status(body);
  check_events(body);
  return 0;
}
