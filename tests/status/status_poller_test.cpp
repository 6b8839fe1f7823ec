// The realm status poller against servers on loopback: nginx for services that behave, the fault
// server for everything that goes wrong. Cycles are driven with a near-zero pause and counted by
// the events the poller posts.
#include "status/status_poller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "patch/release/service_settings.h"
#include "support/fault_http_server.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"
#include "support/tls_sites.h"

namespace quor::status {
namespace {

using namespace std::chrono_literals;
using test::FaultHttpServer;
using test::FaultResponse;
using test::NginxServer;
using test::TempDir;
using test::ok_body;
using test::status_only;
using test::test_service_settings;
using test::write_file;

constexpr auto kWaitBound = 60s;  // for conditions that normally hold within milliseconds
constexpr std::size_t kMiB = 1024 * 1024;
const PollerTiming kQuickTiming{std::chrono::milliseconds(1), 1};

const Json kOffline = Json::parse(R"({"ok":false,"type":"serverStatus"})");
constexpr const char* kUsableStatus = R"({"ok":true,"server":"OSMARIND","online_players":7})";
constexpr const char* kUsableEvents =
    R"({"ok":true,"server_unix":1700000000,"events":[{"title":"Siege","status":"soon","next_in_sec":500}]})";
const Json kUsableNextEvent = Json::parse(
    R"({"type":"nextEvent","title":"Siege","status":"soon","sec_delta":500,"server_unix":1700000000})");

// The "serverStatus" event a usable status document becomes.
Json status_event(const std::string& document) {
  Json event = Json::parse(document);
  event["type"] = "serverStatus";
  return event;
}

bool is_type(const Json& event, const char* type) { return event.value("type", "") == type; }

// One letter per posted event, in order: "S" for serverStatus, "E" for nextEvent.
std::string event_pattern(const std::vector<Json>& events) {
  std::string pattern;
  for (const Json& event : events) pattern += is_type(event, "serverStatus") ? 'S' : 'E';
  return pattern;
}

// A JSON object of exactly `size` bytes: `members` (without braces) and a padding string.
std::string padded_document(const std::string& members, std::size_t size) {
  const std::string head = "{" + members + ",\"pad\":\"";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// An object whose "deep" member nests `depth` - 1 arrays, so the document is `depth` deep.
std::string nested_document(std::size_t depth) {
  return "{\"ok\":true,\"deep\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
         "}";
}

// Runs run_status_poller on a thread of its own and records what it posts.
class Poller {
 public:
  explicit Poller(std::function<std::string()> status_url, PollerTiming timing = kQuickTiming) {
    context_.status_url = std::move(status_url);
    context_.post_event = [this](const Json& event) { record(event); };
    context_.stop = &stop_;
    context_.timing = timing;
  }
  explicit Poller(const std::string& status_url, PollerTiming timing = kQuickTiming)
      : Poller([status_url] { return status_url; }, timing) {}
  ~Poller() { stop_and_join(); }

  // Replaces what the poller does with each event (after it has been recorded).
  void on_post(std::function<void(const Json&)> hook) { hook_ = std::move(hook); }

  // Lets exactly `cycles` cycles run: the stop flag is set inside the post of the last cycle's
  // "serverStatus", so that cycle makes no events request. Returns everything posted.
  std::vector<Json> run_cycles(int cycles) {
    stop_after_statuses_ = cycles;
    start();
    if (!wait_until([this] { return finished_; })) {
      ADD_FAILURE() << "the poller did not stop after " << cycles << " cycles";
    }
    stop_and_join();
    return posted();
  }

  void start() {
    thread_ = std::thread([this] {
      run_status_poller(context_);
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
      }
      changed_.notify_all();
    });
  }

  // Sets the flag and returns how long the poller took to return from then on.
  std::chrono::milliseconds stop_and_time() {
    const auto start = std::chrono::steady_clock::now();
    stop_.store(true);
    const bool finished = wait_until([this] { return finished_; });
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(finished) << "the poller did not return after the stop flag was set";
    stop_and_join();
    return elapsed;
  }

  void stop_and_join() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  bool wait_for_posts(std::size_t count) {
    return wait_until([&] { return posted_.size() >= count; });
  }
  bool wait_until_finished() { return wait_until([this] { return finished_; }); }
  std::vector<Json> posted() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return posted_;
  }
  const std::atomic<bool>& stop_flag() const { return stop_; }

 private:
  void record(const Json& event) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      posted_.push_back(event);
      if (is_type(event, "serverStatus") && ++statuses_ == stop_after_statuses_) stop_.store(true);
    }
    changed_.notify_all();
    if (hook_) hook_(event);
  }

  template <typename Predicate>
  bool wait_until(Predicate done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitBound, done);
  }

  PollerContext context_;
  std::atomic<bool> stop_{false};
  std::function<void(const Json&)> hook_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> posted_;
  int statuses_ = 0;
  int stop_after_statuses_ = 0;
  bool finished_ = false;
  std::thread thread_;
};

class StatusPollerTest : public ::testing::Test {
 protected:
  // Names nothing a loopback address contains, so no fallback unless a test installs its own.
  patch::testing::ScopedServiceSettings settings_{test_service_settings()};
  FaultHttpServer server_;
};

TEST_F(StatusPollerTest, StatusDocumentBecomesServerStatus) {
  FaultResponse late = ok_body(kUsableStatus);
  late.stall_before_ms = 8000;  // beyond the 3 s a request may take
  // Content-Length says 200, the connection closes after a complete-looking document.
  FaultResponse cut = ok_body(std::string(R"({"ok":true})") + std::string(189, ' '));
  cut.cut_after = 20;
  struct Case {
    const char* name;
    FaultResponse response;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"object passed on whole, its own type replaced",
       ok_body(R"({"ok":true,"server":"Ymir","online_players":12,"events":{"Double XP":true},"type":"x"})"),
       status_event(R"({"ok":true,"server":"Ymir","online_players":12,"events":{"Double XP":true}})")},
      {"null", ok_body("null"), Json::parse(R"({"type":"serverStatus"})")},
      {"array", ok_body(R"([{"ok":true}])"), kOffline},
      {"string", ok_body(R"("online")"), kOffline},
      {"number", ok_body("1"), kOffline},
      {"boolean", ok_body("true"), kOffline},
      {"not JSON", ok_body("<html>maintenance</html>"), kOffline},
      {"empty body", ok_body(""), kOffline},
      {"trailing text", ok_body(R"({"ok":true} {"ok":false})"), kOffline},
      {"invalid UTF-8", ok_body("{\"server\":\"\xff\"}"), kOffline},
      {"a number beyond a double", ok_body(R"({"ok":true,"online_players":1e400})"), kOffline},
      {"HTTP error with a document", status_only(500, kUsableStatus), kOffline},
      {"not found", status_only(404), kOffline},
      {"cut short", cut, kOffline},
      {"64 deep", ok_body(nested_document(64)), status_event(nested_document(64))},
      {"65 deep", ok_body(nested_document(65)), kOffline},
      {"nested 400,000 deep", ok_body(nested_document(400000)), kOffline},
      {"answered too late", late, kOffline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_route("/api/status", c.response);
    const std::vector<Json> posted = Poller(server_.url("/api/status")).run_cycles(1);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], c.expected);
  }
}

TEST_F(StatusPollerTest, EventsDocumentBecomesNextEvent) {
  struct Case {
    const char* name;
    FaultResponse response;
    std::optional<Json> expected;
  };
  const std::vector<Case> cases = {
      {"usable", ok_body(kUsableEvents), kUsableNextEvent},
      {"defaults and conversions",
       ok_body(R"({"ok":true,"events":[{"status":"live","remaining_sec":90.7},{"status":"soon","next_in_sec":1}]})"),
       Json::parse(R"({"type":"nextEvent","title":"","status":"live","sec_delta":90,"server_unix":0})")},
      {"ok is the number 1",
       ok_body(R"({"ok":1,"events":[{"title":"Siege","status":"soon","next_in_sec":500}]})"),
       std::nullopt},
      {"ok is a string",
       ok_body(R"({"ok":"true","events":[{"title":"Siege","status":"soon","next_in_sec":500}]})"),
       std::nullopt},
      {"ok missing", ok_body(R"({"events":[{"title":"Siege","status":"soon","next_in_sec":500}]})"),
       std::nullopt},
      {"ok false",
       ok_body(R"({"ok":false,"events":[{"title":"Siege","status":"soon","next_in_sec":500}]})"),
       std::nullopt},
      {"events missing", ok_body(R"({"ok":true})"), std::nullopt},
      {"events an object", ok_body(R"({"ok":true,"events":{"title":"Siege","status":"soon"}})"),
       std::nullopt},
      {"an entry that is not an object",
       ok_body(R"({"ok":true,"events":[{"title":"Siege","status":"soon","next_in_sec":500},"live"]})"),
       std::nullopt},
      {"title of the chosen entry a number",
       ok_body(R"({"ok":true,"events":[{"title":5,"status":"soon","next_in_sec":500}]})"),
       std::nullopt},
      {"server_unix a string",
       ok_body(R"({"ok":true,"server_unix":"now","events":[{"title":"Siege","status":"soon"}]})"),
       std::nullopt},
      {"no entry qualifies", ok_body(R"({"ok":true,"events":[{"title":"Old","status":"ended"}]})"),
       std::nullopt},
      {"a JSON array", ok_body(R"([{"ok":true}])"), std::nullopt},
      {"not JSON", ok_body("{\"ok\":true,"), std::nullopt},
      {"a number beyond a double",
       ok_body(R"({"ok":true,"server_unix":1e400,"events":[{"status":"soon","next_in_sec":500}]})"),
       std::nullopt},
      {"HTTP error with a usable document", status_only(503, kUsableEvents), std::nullopt},
  };
  server_.set_route("/api/status", ok_body(kUsableStatus));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_route("/api/events", c.response);
    // Cycle 0 asks for events, cycle 1 does not.
    const std::vector<Json> posted = Poller(server_.url("/api/status")).run_cycles(2);
    ASSERT_EQ(event_pattern(posted), c.expected ? "SES" : "SS");
    if (c.expected) {
      EXPECT_EQ(posted[1], *c.expected);
    }
  }
}

TEST_F(StatusPollerTest, EventsAreAskedOfTheStatusServicesAddress) {
  struct Case {
    std::string status_target;
    std::string events_target;
  };
  const std::vector<Case> cases = {
      {"/api/status?lang=en", "/api/events"},
      {"/realm/state.json", "/api/events"},
      {"/eu/api/status", "/eu/api/events"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status_target);
    FaultHttpServer server;
    server.set_route(c.status_target.substr(0, c.status_target.find('?')), ok_body(kUsableStatus));
    server.set_route(c.events_target, ok_body(kUsableEvents));
    Poller(server.url(c.status_target)).run_cycles(2);
    const std::vector<test::RecordedRequest> asked = server.requests_for(c.events_target);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].target, c.events_target);
  }
}

TEST_F(StatusPollerTest, StatusAddressIsReadEveryCycle) {
  server_.set_route("/first/api/status", ok_body(R"({"server":"first"})"));
  server_.set_route("/second/api/status", ok_body(R"({"server":"second"})"));
  std::atomic<int> reads{0};
  const std::vector<Json> posted =
      Poller([&] { return server_.url(reads++ == 0 ? "/first/api/status" : "/second/api/status"); })
          .run_cycles(3);
  ASSERT_EQ(event_pattern(posted), "SSS");
  EXPECT_EQ(posted[0].value("server", ""), "first");
  EXPECT_EQ(posted[1].value("server", ""), "second");
  EXPECT_EQ(posted[2].value("server", ""), "second");
  EXPECT_EQ(server_.requests_for("/first/api/events").size(), 1u);
}

TEST(StatusPollerCycles, EventsAreFetchedOnCyclesZeroTenAndTwenty) {
  patch::testing::ScopedServiceSettings settings(test_service_settings());
  TempDir root;
  write_file(root / "api/status", kUsableStatus);
  write_file(root / "api/events", kUsableEvents);
  NginxServer nginx(root.path());

  const std::vector<Json> posted = Poller(nginx.base_url() + "/api/status").run_cycles(25);
  const std::string nine(9, 'S');
  EXPECT_EQ(event_pattern(posted), "SE" + nine + "SE" + nine + "SE" + "SSSS");
  EXPECT_EQ(nginx.request_count("/api/status"), 25);
  EXPECT_EQ(nginx.request_count("/api/events"), 3);
  for (const Json& event : posted) {
    if (is_type(event, "nextEvent")) {
      EXPECT_EQ(event, kUsableNextEvent);
    }
  }
}

TEST(StatusPollerCycles, BodiesAreBoundedAtOneMebibyte) {
  patch::testing::ScopedServiceSettings settings(test_service_settings());
  TempDir root;
  write_file(root / "api/status", kUsableStatus);
  write_file(root / "api/events", kUsableEvents);
  NginxServer nginx(root.path());
  const std::string events_members =
      R"("ok":true,"events":[{"title":"Siege","status":"soon","next_in_sec":500}])";

  struct Case {
    std::size_t status_bytes;  // 0: the small document
    std::size_t events_bytes;
    bool online;
    bool next_event;
  };
  const std::vector<Case> cases = {
      {kMiB, kMiB, true, true},
      {kMiB + 1, 0, false, true},
      {0, kMiB + 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status_bytes) + " / " + std::to_string(c.events_bytes));
    write_file(root / "api/status",
               c.status_bytes ? padded_document(R"("ok":true)", c.status_bytes) : kUsableStatus);
    write_file(root / "api/events",
               c.events_bytes ? padded_document(events_members, c.events_bytes) : kUsableEvents);
    const std::vector<Json> posted = Poller(nginx.base_url() + "/api/status").run_cycles(2);
    ASSERT_EQ(event_pattern(posted), c.next_event ? "SES" : "SS");
    EXPECT_EQ(posted[0].value("ok", false), c.online);
    if (c.online) {
      EXPECT_EQ(posted[0].value("pad", "").size() != 0, c.status_bytes != 0);
    }
  }
}

TEST(StatusPollerFallback, FallbackAnswersWhenThePrimaryHostFails) {
  TempDir root;
  write_file(root / "api/status", R"({"ok":true,"server":"Fallback"})");
  write_file(root / "api/events", kUsableEvents);
  NginxServer fallback(root.path());
  FaultHttpServer primary;
  primary.set_route("/api/status", status_only(503));
  primary.set_route("/api/events", ok_body(kUsableEvents));
  patch::testing::ScopedServiceSettings settings(
      test_service_settings("127.0.0.1", "127.0.0.1:" + std::to_string(fallback.port())));

  const std::vector<Json> posted = Poller(primary.url("/api/status")).run_cycles(2);
  ASSERT_EQ(event_pattern(posted), "SES");
  EXPECT_EQ(posted[0], Json::parse(R"({"ok":true,"server":"Fallback","type":"serverStatus"})"));
  EXPECT_EQ(posted[1], kUsableNextEvent);
  EXPECT_EQ(posted[2], posted[0]);
  // One attempt per cycle at each, and the events come from where the status came from.
  EXPECT_EQ(primary.requests_for("/api/status").size(), 2u);
  EXPECT_EQ(primary.requests_for("/api/events").size(), 0u);
  EXPECT_EQ(fallback.request_count("/api/status"), 2);
  EXPECT_EQ(fallback.request_count("/api/events"), 1);
}

TEST(StatusPollerFallback, WhoIsAskedWhat) {
  struct Case {
    const char* name;
    bool names_primary;
    FaultResponse primary_status;
    FaultResponse fallback_status;
    bool online;
    std::size_t fallback_status_requests;
    bool events_from_fallback;
  };
  const std::vector<Case> cases = {
      {"another host gets no fallback", false, status_only(503), ok_body(kUsableStatus), false, 0,
       false},
      {"a primary host that answers", true, ok_body(kUsableStatus), ok_body(kUsableStatus), true, 0,
       false},
      {"a failed fallback is still asked for events", true, status_only(503), status_only(500),
       false, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultHttpServer primary;
    FaultHttpServer fallback;
    primary.set_route("/api/status", c.primary_status);
    fallback.set_route("/api/status", c.fallback_status);
    primary.set_route("/api/events", ok_body(kUsableEvents));
    fallback.set_route("/api/events", ok_body(kUsableEvents));
    patch::testing::ScopedServiceSettings settings(test_service_settings(
        c.names_primary ? "127.0.0.1" : "primary.invalid", "127.0.0.1:" + std::to_string(fallback.port())));

    const std::vector<Json> posted = Poller(primary.url("/api/status")).run_cycles(2);
    ASSERT_EQ(event_pattern(posted), "SES");
    EXPECT_EQ(posted[0].value("ok", false), c.online);
    EXPECT_EQ(fallback.requests_for("/api/status").size(), c.fallback_status_requests);
    EXPECT_EQ(fallback.requests_for("/api/events").size(), c.events_from_fallback ? 1u : 0u);
    EXPECT_EQ(primary.requests_for("/api/events").size(), c.events_from_fallback ? 0u : 1u);
  }
}

// The status service over HTTPS (support/private_trust.h trusts the test authority in this
// process): a good certificate shows the realm online; one that must be refused never does,
// whatever the server says, and no request of the poller reaches it.
class StatusPollerTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    sites_ = test::tls_sites(why);
    if (sites_ == nullptr) GTEST_SKIP() << why;
    write_file(root_ / "api/status", kUsableStatus);
    write_file(root_ / "api/events", kUsableEvents);
  }

  std::unique_ptr<NginxServer> serve(const test::ServerCertificate& certificate) {
    test::NginxOptions options;
    options.tls = test::NginxTls{certificate.certificate, certificate.key, true};
    return std::make_unique<NginxServer>(root_.path(), options);
  }

  const test::TlsSites* sites_ = nullptr;
  TempDir root_;
};

TEST_F(StatusPollerTlsTest, OnlineOnlyThroughAGoodCertificate) {
  patch::testing::ScopedServiceSettings settings(test_service_settings());
  {
    const std::unique_ptr<NginxServer> server = serve(sites_->valid);
    const std::vector<Json> posted =
        Poller(server->url_for_host(test::kServiceHost) + "/api/status").run_cycles(1);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], status_event(kUsableStatus));
    EXPECT_EQ(server->protocols("/api/status"), std::vector<std::string>{"HTTP/2.0"});
  }
  for (const test::RefusedCertificate& c : test::refused_certificates()) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<NginxServer> server = serve(sites_->*c.certificate);
    const std::vector<Json> posted =
        Poller(server->url_for_host(test::kServiceHost) + "/api/status").run_cycles(2);
    EXPECT_EQ(event_pattern(posted), "SS");
    for (const Json& event : posted) EXPECT_EQ(event, kOffline);
    EXPECT_EQ(server->request_count(), 0);
  }
}

// A primary host whose certificate is refused is a primary host that failed: the fallback is
// asked, for the status and for the events.
TEST_F(StatusPollerTlsTest, ARefusedPrimaryGivesWayToTheFallback) {
  const NginxServer fallback(root_.path());
  const std::unique_ptr<NginxServer> primary = serve(sites_->expired);
  patch::testing::ScopedServiceSettings settings(test_service_settings(
      test::kServiceHost, "127.0.0.1:" + std::to_string(fallback.port())));
  const std::vector<Json> posted =
      Poller(primary->url_for_host(test::kServiceHost) + "/api/status").run_cycles(1);
  ASSERT_EQ(event_pattern(posted), "S");
  EXPECT_EQ(posted[0], status_event(kUsableStatus));
  EXPECT_EQ(fallback.request_count("/api/status"), 1);
  EXPECT_EQ(primary->request_count(), 0);
}

TEST_F(StatusPollerTest, EmptyStatusAddressIsOffline) {
  const std::vector<Json> posted = Poller(std::string()).run_cycles(2);
  ASSERT_EQ(event_pattern(posted), "SS");
  EXPECT_EQ(posted[0], kOffline);
}

TEST_F(StatusPollerTest, StopsWithinAPauseStepOfTheFlag) {
  server_.set_route("/api/status", ok_body(kUsableStatus));
  server_.set_route("/api/events", ok_body(kUsableEvents));
  Poller poller(server_.url("/api/status"), PollerTiming{});  // six seconds in 100 ms steps
  poller.start();
  ASSERT_TRUE(poller.wait_for_posts(2));  // cycle 0 is done: the poller is pausing
  std::this_thread::sleep_for(250ms);     // well inside the pause, in the middle of a step
  const auto elapsed = poller.stop_and_time();
  std::printf("[ measured ] stop during the pause: %lld ms\n", static_cast<long long>(elapsed.count()));
  EXPECT_LT(elapsed, 3000ms);  // the pause is six seconds; one step is 100 ms
  EXPECT_EQ(event_pattern(poller.posted()), "SE");
}

TEST_F(StatusPollerTest, StopsARequestInFlight) {
  // Shared with the server's connection thread, which may still be signalling after the wait.
  struct Arrival {
    std::mutex mutex;
    std::condition_variable changed;
    bool arrived = false;
  };
  const auto arrival = std::make_shared<Arrival>();
  FaultResponse stalled = ok_body(kUsableStatus);
  stalled.stall_before_ms = 30000;
  stalled.on_request = [arrival] {
    {
      const std::lock_guard<std::mutex> lock(arrival->mutex);
      arrival->arrived = true;
    }
    arrival->changed.notify_all();
  };
  server_.set_route("/api/status", stalled);
  Poller poller(server_.url("/api/status"));
  poller.start();
  {
    std::unique_lock<std::mutex> lock(arrival->mutex);
    ASSERT_TRUE(arrival->changed.wait_for(lock, kWaitBound, [&] { return arrival->arrived; }));
  }
  const auto elapsed = poller.stop_and_time();
  std::printf("[ measured ] stop during a request: %lld ms\n", static_cast<long long>(elapsed.count()));
  EXPECT_LT(elapsed, 2000ms);  // a request that ignored the flag would run into its 3 s limit
  EXPECT_TRUE(server_.requests_for("/api/events").empty());
}

TEST_F(StatusPollerTest, StopFlagChecksBeforeTheFirstCycleAndBeforeTheEventsRequest) {
  server_.set_route("/api/status", ok_body(kUsableStatus));
  server_.set_route("/api/events", ok_body(kUsableEvents));
  {
    Poller poller(server_.url("/api/status"));
    poller.stop_and_join();  // the flag is up before the thread starts
    poller.start();
    ASSERT_TRUE(poller.wait_until_finished());
    EXPECT_TRUE(poller.posted().empty());
    EXPECT_TRUE(server_.requests().empty());
  }
  // Stopped while posting cycle 0's status: its events are not asked for.
  EXPECT_EQ(event_pattern(Poller(server_.url("/api/status")).run_cycles(1)), "S");
  EXPECT_EQ(server_.requests_for("/api/status").size(), 1u);
  EXPECT_TRUE(server_.requests_for("/api/events").empty());
}

TEST_F(StatusPollerTest, AFailingPostEndsTheThreadQuietly) {
  server_.set_route("/api/status", ok_body(kUsableStatus));
  Poller poller(server_.url("/api/status"));
  poller.on_post([](const Json&) { throw std::runtime_error("the page is gone"); });
  poller.start();
  EXPECT_TRUE(poller.wait_until_finished());
  EXPECT_FALSE(poller.stop_flag().load());
  EXPECT_EQ(event_pattern(poller.posted()), "S");
}

}  // namespace
}  // namespace quor::status
