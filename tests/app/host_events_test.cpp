// The host-to-page channel: queueing before the view exists, order, the dropped cases, the exact
// text the page receives, and producers on several threads.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/host_events.h"
#include "support/recording_page_host.h"

namespace quor::app {
namespace {

using test::InstalledPageHost;
using test::RecordingPageHost;

// Checks the path of an event from post_host_event to the script the page runs. A post puts the
// event in the queue in the shared app state and posts a wake-up to the installed page host. When
// run_pending handles that wake-up, the queue is drained into one window.onHostEvent call per
// event, provided the view is ready. The tests therefore post first, then pump the recording host,
// then compare its scripts. The queue size is read under the queue's mutex because producers may
// post from other threads.
std::size_t queued_events() {
  AppState& state = app_state();
  const std::lock_guard<std::mutex> lock(state.event_queue_mutex);
  return state.event_queue.size();
}

// Members come out sorted by key, so numbered("early", 1) reaches the page as
// {"n":1,"type":"early"}, not in the order written here.
Json numbered(const std::string& type, int n) { return {{"type", type}, {"n", n}}; }

TEST(HostEventChannel, EventsWaitForTheViewAndArriveInOrderAtTheFirstWakeupAfterIt) {
  RecordingPageHost host(/*ready_on_open=*/false);
  InstalledPageHost installed(host);

  // Posted from a background thread while the view is still being created.
  std::thread producer([] {
    post_host_event(numbered("early", 1));
    post_host_event(numbered("early", 2));
  });
  // Joining first makes the wake-up count exact: both posts are complete before anything is
  // pumped.
  producer.join();
  EXPECT_EQ(host.run_pending(), 2) << "one wake-up per event";
  EXPECT_TRUE(host.scripts().empty()) << "no script runs before the view exists";
  EXPECT_EQ(queued_events(), 2u) << "the drain left the queue alone";

  host.set_view_ready(true);
  // The first two wake-ups were spent while there was no view, so this event's wake-up has to
  // deliver all three, oldest first.
  post_host_event(numbered("late", 3));
  host.run_pending();
  EXPECT_EQ(host.scripts(),
            (std::vector<std::string>{
                R"(window.onHostEvent && window.onHostEvent({"n":1,"type":"early"});)",
                R"(window.onHostEvent && window.onHostEvent({"n":2,"type":"early"});)",
                R"(window.onHostEvent && window.onHostEvent({"n":3,"type":"late"});)"}));
  EXPECT_EQ(queued_events(), 0u);
}

TEST(HostEventChannel, EventsAreDroppedWithoutAWindowOrOnceShutDownHasBegun) {
  struct Case {
    const char* name;
    bool with_host;
    bool shutting_down;
  };
  const Case cases[] = {{"no window yet", false, false}, {"shutting down", true, true}};
  for (const Case& c : cases) {
    RecordingPageHost host;
    InstalledPageHost installed(host);
    // Cleared after the install, which would otherwise leave the host in place; the host object
    // lives on, so its wake-up count can still be checked.
    if (!c.with_host) app_state().page_host = nullptr;
    app_state().shutting_down = c.shutting_down;
    post_host_event(numbered("dropped", 1));
    // Checked before run_pending, so an event refused at the post is not confused with one queued
    // and drained later.
    EXPECT_EQ(queued_events(), 0u) << c.name;
    EXPECT_EQ(host.wakeups_posted(), 0) << c.name;
    host.run_pending();
    EXPECT_TRUE(host.scripts().empty()) << c.name;
  }
}

TEST(HostEventChannel, ThePageReceivesCompactJsonInKeyOrder) {
  struct Case {
    Json event;
    std::string text;
  };
  // Members are listed out of key order on purpose, and sorting reaches nested objects too: prefs
  // given as z, a is expected as a, z. The value 18446744073709551615 is the largest 64-bit
  // unsigned integer, which a double could not hold exactly.
  const Case cases[] = {
      // Every float keeps a decimal point or exponent; integers stay integers.
      {{{"type", "telemetry"}, {"mbps", 0.0}, {"files_done", 0u}, {"active_streams", -1}},
       R"({"active_streams":-1,"files_done":0,"mbps":0.0,"type":"telemetry"})"},
      {{{"type", "t"}, {"a", 2.0}, {"b", 2.5}, {"c", 1e20}},
       R"({"a":2.0,"b":2.5,"c":1e+20,"type":"t"})"},
      {{{"type", "t"}, {"big", 18446744073709551615u}}, R"({"big":18446744073709551615,"type":"t"})"},
      // Non-ASCII is written as it is; only what JSON requires is escaped.
      {{{"type", "telemetry"}, {"current_file", "données/Ünï ✓ 漢字.map"}},
       "{\"current_file\":\"données/Ünï ✓ 漢字.map\",\"type\":\"telemetry\"}"},
      {{{"type", "toast"}, {"text", "a \"quoted\"\nline\\</script>"}},
       R"({"text":"a \"quoted\"\nline\\</script>","type":"toast"})"},
      {{{"type", "state"}, {"prefs", {{"z", true}, {"a", nullptr}}}},
       R"({"prefs":{"a":null,"z":true},"type":"state"})"},
  };
  RecordingPageHost host;
  InstalledPageHost installed(host);
  for (const Case& c : cases) post_host_event(c.event);
  host.run_pending();
  const std::vector<std::string> scripts = host.scripts();
  // Must stop the test on a mismatch, since the loop uses the script index to read cases and extra
  // scripts would run past its end.
  ASSERT_EQ(scripts.size(), std::size(cases));
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    EXPECT_EQ(scripts[i], "window.onHostEvent && window.onHostEvent(" + cases[i].text + ");");
  }
}

TEST(HostEventChannel, BytesThatAreNotUtf8ReachThePageAsReplacementCharacters) {
  // A signed index may name a file in any bytes; its progress must still be shown.
  RecordingPageHost host;
  InstalledPageHost installed(host);
  // Neither byte can start a UTF-8 sequence, so each becomes its own U+FFFD, written EF BF BD in
  // the expected text.
  post_host_event({{"type", "telemetry"}, {"current_file", "data/\xff\xfe.bin"}});
  // C3 opens a two-byte sequence that the string ends before completing; the lone byte yields one
  // replacement character.
  post_host_event({{"type", "toast"}, {"text", "cut \xc3"}});
  host.run_pending();
  const std::vector<std::string> scripts = host.scripts();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_NE(scripts[0].find("\"current_file\":\"data/\xEF\xBF\xBD\xEF\xBF\xBD.bin\""),
            std::string::npos)
      << scripts[0];
  EXPECT_NE(scripts[1].find("\"text\":\"cut \xEF\xBF\xBD\""), std::string::npos) << scripts[1];
}

TEST(HostEventChannel, AWakeupWithNothingQueuedRunsNoScript) {
  RecordingPageHost host;
  InstalledPageHost installed(host);
  drain_host_events();
  post_host_event(numbered("one", 1));
  drain_host_events();
  drain_host_events();  // the wake-up of the event finds an empty queue
  host.run_pending();
  EXPECT_EQ(host.scripts().size(), 1u);
}

// Order is promised only within one producer, as the threads may interleave freely; hence one
// expected counter per producer.
TEST(HostEventChannel, EachProducerKeepsItsOrderAcrossThreads) {
  RecordingPageHost host;
  InstalledPageHost installed(host);
  constexpr int kProducers = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p] {
      for (int n = 0; n < kEach; ++n) post_host_event(numbered("p" + std::to_string(p), n));
    });
  }
  // The test thread drains while the producers post, as the UI thread would.
  std::vector<int> next(kProducers, 0);
  // The predicate runs repeatedly over a growing list, so this marks how many events were already
  // checked and each pass looks only at new ones.
  int seen = 0;
  ASSERT_TRUE(host.pump_until([&] {
    const std::vector<Json> events = host.events();
    for (std::size_t i = static_cast<std::size_t>(seen); i < events.size(); ++i) {
      // The type is "p" and one digit, so "p2" gives index 2; this holds for at most ten
      // producers.
      const int p = events[i].at("type").get<std::string>()[1] - '0';
      EXPECT_EQ(events[i].at("n").get<int>(), next[p]) << "producer " << p;
      // Continues from the number received, so a single gap is reported once: expecting 5 and
      // getting 7 fails, then 8 is expected.
      next[p] = events[i].at("n").get<int>() + 1;
    }
    seen = static_cast<int>(events.size());
    return seen == kProducers * kEach;
  }));
  for (std::thread& producer : producers) producer.join();
}

}  // namespace
}  // namespace quor::app
