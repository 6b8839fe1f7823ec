#pragma once
// The window's background sync runner: one sync_client call at a time on sync_thread, its
// progress and changelog turned into page events.
#include <functional>
#include <string>

#include "common/json.h"
#include "quor/patch/sync.h"

namespace quor::app {

// UI thread. Starts a run unless shut-down has begun or a run is already going (the request is
// then dropped). `force` asks for the full check. Returns at once.
void start_sync_thread(bool force);

// UI thread. Runs `work` on the sync thread in place of a run (a move or an uninstall of the
// game, or their check): one at a time with runs, so no run starts meanwhile. False, and nothing
// runs, when a run or another job is going or shut-down has begun. `work` reads sync_cancel.
bool start_folder_job(std::function<void()> work);

// UI thread. The game folder has changed: a run that is going stops, and a run for the new folder
// follows it on the same thread; with none going, one starts now (unless shut-down has begun).
void start_sync_for_new_folder();

// ---- Pause, resume and tries again ----------------------------------------------------------
// A paused run stops at once and keeps what it received (the next run goes on from it); the page
// is told with a "syncPaused" event. After a network failure the runner tries again by itself,
// after 5, 15, 30, then 60 s (the failed run's last event tells the page the wait), or as soon as
// the realm is seen online again; any run started meanwhile takes the try's place.

// UI thread. Stops the run going, if any, for the player's pause; between tries, calls the next
// one off.
void pause_sync();
// UI thread. Goes on after a pause: a run starts, or follows the paused one as soon as it ended.
void resume_sync();
// UI thread. The player's Retry Now: a run starts unless one is going.
void retry_sync_now();
// UI thread, at every wake-up: starts the try again that has become due, if any.
void start_due_retry();
// The retry timer's thread body (the window mode's retry_timer_thread): makes an armed try due at
// its time. Returns within about 100 ms of shut-down.
void run_retry_timer();
// Status poller thread: the realm's status as it was just seen. Seen online after being seen
// offline, it makes a waiting try due at once.
void note_realm_status(bool online);
// Whether a "serverStatus" event says the realm is online, as the page reads it: its "ok" is
// truthy (true, a number other than 0, a non-empty text, an object or an array).
bool realm_status_is_online(const Json& status_event);

// The "telemetry" event of a progress record: every member of the record, each with its own
// JSON type (mbps a float, active_streams signed, the counters unsigned), and whether the run
// installs the game into a folder that had none ("first_install", a boolean). A failed run's last
// event ("error") also carries "failure": what the player is told of it (sync_failure.h) and
// "retry_in_sec", the wait before the runner tries again by itself (0: it does not).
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

// The "channels" event: the release channels the realm offers its players besides live, as the
// accepted release lists them ("channels": an array of names); entries that are no channel's
// name, "live" and repeats are left out, so an empty list when the release lists none.
Json make_channels_event(const Json& release);

// The dialog is due when the document's "latest" is a non-empty text other than the version the
// player acknowledged last. A "latest" that is not a string throws.
bool changelog_shows_modal(const Json& document, const std::string& last_seen_changelog);

}  // namespace quor::app
