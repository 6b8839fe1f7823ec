#include "status/status_poller.h"

#include <cstdint>
#include <optional>
#include <thread>

#include "patch/transfer/transfer.h"
#include "status/realm_documents.h"
#include "status/status_addresses.h"

namespace quor::status {
namespace {

bool stopping(const PollerContext& context) { return context.stop->load(); }

void run_cycle(const PollerContext& context, patch::TransferSession* session,
               std::uint64_t cycle) {
  std::string url = context.status_url();
  patch::TransferResult status = fetch_realm_document(session, url, context.stop);
  if (!status.ok && names_primary_host(url)) {
    url = fallback_status_url();
    status = fetch_realm_document(session, url, context.stop);
  }
  context.post_event(status.ok ? status_event_from_body(status.body) : offline_status_event());

  if (cycle % kEventsEveryCycles != 0 || stopping(context)) return;
  // Beside the address tried last: a cycle that fell back asks the fallback host for events too.
  const patch::TransferResult events =
      fetch_realm_document(session, events_url_from_status_url(url), context.stop);
  if (!events.ok) return;
  if (const std::optional<Json> next_event = next_event_from_body(events.body)) {
    context.post_event(*next_event);
  }
}

void pause(const PollerContext& context) {
  for (int step = 0; step < context.timing.pause_steps; ++step) {
    if (stopping(context)) return;
    std::this_thread::sleep_for(context.timing.pause_step);
  }
}

}  // namespace

void run_status_poller(const PollerContext& context) {
  if (context.stop == nullptr) return;
  // Without a limit: the player's download limit holds a sync run's downloads, and the status
  // row's few small documents are no part of one.
  patch::TransferSession* session = patch::open_transfer_session();
  try {
    for (std::uint64_t cycle = 0; !stopping(context); ++cycle) {
      run_cycle(context, session, cycle);
      pause(context);
    }
  } catch (...) {
    // Nothing to tell: the page keeps the last status it was given.
  }
  patch::close_transfer_session(session);
}

}  // namespace quor::status
