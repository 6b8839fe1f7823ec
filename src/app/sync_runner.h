#pragma once
// The window's background sync runner: one sync_client call at a time on sync_thread, its
// progress and changelog turned into page events.
#include <string>

#include "common/json.h"
#include "quor/patch/sync.h"

namespace quor::app {

// UI thread. Starts a run unless shut-down has begun or a run is already going (the request is
// then dropped). `force` asks for the full check. Returns at once.
void start_sync_thread(bool force);

// UI thread. The game folder has changed: a run that is going stops, and a run for the new folder
// follows it on the same thread; with none going, one starts now (unless shut-down has begun).
void start_sync_for_new_folder();

// The "telemetry" event of a progress record: every member of the record, each with its own
// JSON type (mbps a float, active_streams signed, the counters unsigned), and whether the run
// installs the game into a folder that had none ("first_install", a boolean).
Json make_telemetry_event(const patch::TelemetryEvent& event, bool first_install);

// The event that reports a run that ended with an exception: type, phase "error" and the text.
Json make_sync_failure_event(const std::string& error);

// The "changelog" event: the accepted document whole, the release's urgent notice and whether
// the page should open its "What's New" dialog.
Json make_changelog_event(const Json& document, const std::string& notice, bool show_modal);

// The "launcherNotice" event: a newer launcher (`version`) is available that this copy cannot
// install over itself, and `text` tells the player why and how to get it. Bytes of either that
// are no UTF-8 become U+FFFD.
Json make_launcher_notice_event(const std::string& version, const std::string& text);

// The dialog is due when the document's "latest" is a non-empty text other than the version the
// player acknowledged last. A "latest" that is not a string throws.
bool changelog_shows_modal(const Json& document, const std::string& last_seen_changelog);

}  // namespace quor::app
