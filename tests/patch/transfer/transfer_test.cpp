// The three GET layers against a local server that misbehaves on purpose.
#include "patch/transfer/transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "patch/transfer/download_budget.h"
#include "support/fault_http_server.h"
#include "support/http_client_codes.h"
#include "support/still_budget_clock.h"

namespace quor::patch {
namespace {

using test::FaultHttpServer;
using test::FaultResponse;
using test::cut_after;
using test::ok_body;
using test::ranged;
using test::status_only;

constexpr std::int32_t kTimeoutMs = 5000;

// Bytes that differ from position to position and cover every octet, so a reordered, repeated
// or text-mangled body cannot pass for the original.
std::string pattern(std::size_t size, unsigned seed = 7) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed + i / 251) & 0xff);
  return bytes;
}

FaultResponse without_length(FaultResponse response) {
  response.send_content_length = false;
  return response;
}

FaultResponse chunked(FaultResponse response) {
  response.chunked = true;
  return response;
}

std::string too_large_text(std::uint64_t limit, const std::string& url) {
  return "Response too large (over " + std::to_string(limit) + " bytes): " + url;
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(session_, nullptr); }
  void TearDown() override { close_transfer_session(session_); }

  TransferResult get(const std::string& path, std::int32_t timeout_ms = kTimeoutMs,
                     std::uint64_t range_start = 0, const BytesCallback& on_bytes = {},
                     const std::atomic<bool>* cancel = nullptr,
                     std::uint64_t max_body = kDefaultBodyLimit) {
    return transfer_get(session_, server_.url(path), timeout_ms, range_start, on_bytes, cancel,
                        max_body);
  }

  FaultHttpServer server_;
  TransferSession* session_ = open_transfer_session();
};

// ---- One attempt -------------------------------------------------------------------------------

TEST_F(TransferTest, DeliversWholeBodyReadByRead) {
  const std::string body = pattern(700 * 1024);
  server_.set_route("/data.bin", ok_body(body));
  std::vector<std::uint64_t> reads;

  const TransferResult result =
      get("/data.bin", kTimeoutMs, 0, [&](std::uint64_t count) { reads.push_back(count); });

  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, body);
  std::uint64_t total = 0;
  for (std::uint64_t count : reads) {
    EXPECT_GT(count, 0u);
    EXPECT_LE(count, 65536u);
    total += count;
  }
  EXPECT_EQ(total, body.size());
  EXPECT_GT(reads.size(), 1u);
}

// A progress callback may block (a download rate limit waits in it): the time it holds the
// transfer is not taken for a silent server. The server pauses 300 ms after the first 100 bytes,
// the callback holds that first read 250 ms: only the 50 ms after it count against the 200 ms.
TEST_F(TransferTest, AProgressCallbackThatBlocksIsNoStall) {
  const std::string body = pattern(200 * 1024);
  FaultResponse response = ok_body(body);
  response.stall_after = 100;
  response.stall_ms = 300;
  server_.set_route("/held", response);
  bool first = true;
  const TransferResult result = get("/held", 200, 0, [&](std::uint64_t) {
    if (first) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    first = false;
  });
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.body, body);
}

TEST_F(TransferTest, RequestCarriesUserAgentAndNoRangeOrEncoding) {
  server_.set_route("/r", ok_body("x"));
  ASSERT_TRUE(get("/r?v=1").ok);

  const auto requests = server_.requests_for("/r");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/r?v=1");
  EXPECT_EQ(requests[0].user_agent, "OSMARINDLauncher/2.1.8");
  EXPECT_FALSE(requests[0].has_header("range"));
  // The body must arrive exactly as stored: no content coding may be negotiated.
  EXPECT_FALSE(requests[0].has_header("accept-encoding"));
}

TEST_F(TransferTest, RangeStartSendsOpenEndedRange) {
  const std::string body = pattern(5000);
  server_.set_route("/obj", ranged(ok_body(body)));

  const TransferResult result = get("/obj", kTimeoutMs, 1234);

  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.status, 206);
  EXPECT_EQ(result.body, body.substr(1234));
  ASSERT_EQ(server_.requests_for("/obj").size(), 1u);
  EXPECT_EQ(server_.requests_for("/obj")[0].range, "bytes=1234-");
}

TEST_F(TransferTest, FollowsRedirects) {
  server_.set_route("/old", test::redirect(302, "/new"));
  server_.set_route("/new", ok_body("moved here"));

  const TransferResult result = get("/old");

  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "moved here");
}

// Responses that are complete although they look unusual.
struct AcceptedCase {
  const char* name;
  FaultResponse response;
  std::int32_t status;
  std::uint64_t max_body;
};

class AcceptedResponseTest : public TransferTest,
                             public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(AcceptedResponseTest, DeliversWholeBody) {
  const AcceptedCase& c = GetParam();
  server_.set_route("/obj", c.response);

  const TransferResult result = get("/obj", kTimeoutMs, 0, {}, nullptr, c.max_body);

  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.body, c.response.body);
}

INSTANTIATE_TEST_SUITE_P(
    Transfer, AcceptedResponseTest,
    ::testing::Values(
        // Ends when the server closes the connection.
        AcceptedCase{"NoContentLength", without_length(ok_body(pattern(200000))), 200,
                     kDefaultBodyLimit},
        AcceptedCase{"Chunked", chunked(ok_body(pattern(200000))), 200, kDefaultBodyLimit},
        AcceptedCase{"PartialContentWithoutRange", status_only(206, pattern(3000)), 206,
                     kDefaultBodyLimit},
        AcceptedCase{"EmptyBody", ok_body(""), 200, kDefaultBodyLimit},
        AcceptedCase{"ExactlyAtLimit", ok_body(pattern(4096)), 200, 4096},
        AcceptedCase{"ExactlyAtLimitWithoutLength", without_length(ok_body(pattern(4096))), 200,
                     4096}),
    [](const auto& info) { return std::string(info.param.name); });

// Failures that the server provokes; `body_size` is how much of the body must be kept.
constexpr std::size_t kUpToLimit = static_cast<std::size_t>(-1);  // any prefix within max_body

struct FailureCase {
  const char* name;
  FaultResponse response;
  std::int32_t timeout_ms;
  std::uint64_t max_body;
  std::string error;  // empty: the too-large text for this URL and max_body
  std::int32_t status;
  std::size_t body_size;
};

FaultResponse stall_before_head(int ms) {
  FaultResponse response = ok_body(pattern(100));
  response.stall_before_ms = ms;
  return response;
}

FaultResponse stall_in_body(std::int64_t after, int ms) {
  FaultResponse response = ok_body(pattern(4000));
  response.stall_after = after;
  response.stall_ms = ms;
  return response;
}

FaultResponse endless(bool announce_huge_length) {
  FaultResponse response = ok_body("endless ");
  response.endless = true;
  response.send_content_length = announce_huge_length;
  response.content_length = announce_huge_length ? (1ll << 40) : -1;
  return response;
}

class AttemptFailureTest : public TransferTest,
                           public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AttemptFailureTest, ReportsFailure) {
  const FailureCase& c = GetParam();
  server_.set_route("/obj", c.response);

  const TransferResult result = get("/obj", c.timeout_ms, 0, {}, nullptr, c.max_body);

  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, c.error.empty() ? too_large_text(c.max_body, server_.url("/obj")) : c.error);
  EXPECT_EQ(result.status, c.status);
  if (c.body_size == kUpToLimit) {
    EXPECT_LE(result.body.size(), c.max_body);
  } else {
    EXPECT_EQ(result.body, c.response.body.substr(0, c.body_size));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Transfer, AttemptFailureTest,
    ::testing::Values(
        // The body of an error page is never taken for the object.
        FailureCase{"NotFound", status_only(404, "<html>missing</html>"), kTimeoutMs,
                    kDefaultBodyLimit, "HTTP 404", 404, 0},
        FailureCase{"ServerError", status_only(500, "oops"), kTimeoutMs, kDefaultBodyLimit,
                    "HTTP 500", 500, 0},
        FailureCase{"RangeNotSatisfiable", status_only(416), kTimeoutMs, kDefaultBodyLimit,
                    "HTTP 416", 416, 0},
        FailureCase{"RedirectWithoutLocation", status_only(302, "elsewhere"), kTimeoutMs,
                    kDefaultBodyLimit, "HTTP 302", 302, 0},
        FailureCase{"Truncated", cut_after(ok_body(pattern(2000)), 1000), kTimeoutMs,
                    kDefaultBodyLimit, transfer_text::kTruncated, 200, 1000},
        FailureCase{"CutBeforeAnyBodyByte", cut_after(ok_body(pattern(2000)), 0), kTimeoutMs,
                    kDefaultBodyLimit, transfer_text::kTruncated, 200, 0},
        // Without a length only the missing last chunk shows the cut.
        FailureCase{"ChunkedCut", cut_after(chunked(ok_body(pattern(3000))), 1000), kTimeoutMs,
                    kDefaultBodyLimit, "ReadData failed (winerr=18)", 200, 1000},
        FailureCase{"SilentBeforeHead", stall_before_head(30000), 300, kDefaultBodyLimit,
                    "HTTP request failed (winerr=" + test::http_codes::timed_out() + ")", 0, 0},
        FailureCase{"SilentInBody", stall_in_body(1000, 30000), 300, kDefaultBodyLimit,
                    "ReadData failed (winerr=" + test::http_codes::timed_out() + ")", 200, 1000},
        FailureCase{"LengthOverLimit", ok_body(pattern(4097)), kTimeoutMs, 4096, "", 200, 0},
        FailureCase{"HugeLengthAnnounced", endless(true), kTimeoutMs, 1 << 20, "", 200, 0},
        FailureCase{"OverLimitWithoutLength", without_length(ok_body(pattern(4097))), kTimeoutMs,
                    4096, "", 200, kUpToLimit},
        FailureCase{"EndlessWithoutLength", endless(false), kTimeoutMs, 1 << 20, "", 200,
                    kUpToLimit}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferTest, EndlessBodyStopsAtLimitWithBoundedBody) {
  server_.set_route("/stream", endless(false));
  constexpr std::uint64_t kLimit = 3 << 20;
  std::uint64_t delivered = 0;

  const TransferResult result =
      get("/stream", kTimeoutMs, 0, [&](std::uint64_t count) { delivered += count; }, nullptr,
          kLimit);

  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, too_large_text(kLimit, server_.url("/stream")));
  EXPECT_LE(result.body.size(), kLimit);
  EXPECT_LE(result.body.capacity(), 2 * kLimit);
  EXPECT_EQ(delivered, result.body.size());
}

// The limit bounds the whole object: a 206 continues at the requested offset, a 200 (the server
// ignored the range) is the whole object by itself.
struct RangedLimitCase {
  const char* name;
  bool honour_range;
  std::uint64_t range_start;
  std::uint64_t max_body;
  bool ok;
};

class RangedLimitTest : public TransferTest,
                        public ::testing::WithParamInterface<RangedLimitCase> {};

TEST_P(RangedLimitTest, CountsFromObjectStart) {
  const RangedLimitCase& c = GetParam();
  FaultResponse response = ok_body(pattern(1000));
  response.honour_range = c.honour_range;
  server_.set_route("/obj", response);

  const TransferResult result = get("/obj", kTimeoutMs, c.range_start, {}, nullptr, c.max_body);

  EXPECT_EQ(result.ok, c.ok) << result.error;
  if (!c.ok) {
    EXPECT_EQ(result.error, too_large_text(c.max_body, server_.url("/obj")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Transfer, RangedLimitTest,
    ::testing::Values(RangedLimitCase{"SliceEndsAtLimit", true, 600, 1000, true},
                      RangedLimitCase{"SliceEndsPastLimit", true, 600, 999, false},
                      RangedLimitCase{"WholeObjectWithinLimit", false, 600, 1000, true},
                      RangedLimitCase{"WholeObjectPastLimit", false, 600, 999, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Failures found before any request goes out.
TEST_F(TransferTest, FailsBeforeRequest) {
  std::atomic<bool> cancelled{true};
  const std::string url = server_.url("/obj");
  server_.set_route("/obj", ok_body("data"));
  TransferSession* no_session = nullptr;

  struct Case {
    TransferSession* session;
    std::string url;
    const std::atomic<bool>* cancel;
    std::string error;
  };
  const std::vector<Case> cases = {
      {session_, url, &cancelled, transfer_text::kCancelled},
      {no_session, url, &cancelled, transfer_text::kCancelled},  // the flag is looked at first
      {no_session, url, nullptr, transfer_text::kSessionInitFailed},
      {session_, "", nullptr, "Invalid URL: "},
      {session_, "not a url", nullptr, "Invalid URL: not a url"},
      {session_, "http://", nullptr, "Invalid URL: http://"},
      {session_, "ftp://127.0.0.1/obj", nullptr, "Invalid URL: ftp://127.0.0.1/obj"},
      {session_, "file:///etc/hostname", nullptr, "Invalid URL: file:///etc/hostname"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " / " + c.error);
    const TransferResult result = transfer_get(c.session, c.url, kTimeoutMs, 0, {}, c.cancel);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.body.empty());
  }
  EXPECT_TRUE(server_.requests().empty());
  close_transfer_session(no_session);  // harmless on null
  EXPECT_EQ(no_session, nullptr);
}

TEST_F(TransferTest, RefusedConnectionIsRequestFailure) {
  std::string url;
  {
    FaultHttpServer gone;
    url = gone.url("/obj");
  }  // nothing listens on that port any more

  const TransferResult result = transfer_get(session_, url, kTimeoutMs, 0, {}, nullptr);

  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error,
            "HTTP request failed (winerr=" + test::http_codes::connection_refused() + ")");
  EXPECT_EQ(result.status, 0);
}

TEST_F(TransferTest, CancelWhileReadingKeepsBytesSoFar) {
  server_.set_route("/obj", stall_in_body(1000, 30000));
  std::atomic<bool> cancel{false};

  const TransferResult result =
      get("/obj", 60000, 0, [&](std::uint64_t) { cancel = true; }, &cancel);

  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, transfer_text::kCancelled);
  EXPECT_EQ(result.status, 200);
  ASSERT_FALSE(result.body.empty());
  EXPECT_LE(result.body.size(), 1000u);
  EXPECT_EQ(result.body, pattern(4000).substr(0, result.body.size()));
}

// A head that never ends must not make the attempt deaf to cancellation: the chunk workers rely
// on it to stop each other.
struct HeadTrickleCase {
  const char* name;
  int head_trickle_ms;
  int continue_trickle_ms;
};

class HeadTrickleTest : public TransferTest,
                        public ::testing::WithParamInterface<HeadTrickleCase> {};

TEST_P(HeadTrickleTest, CancelStopsTheAttempt) {
  FaultResponse response = ok_body("never");
  response.head_trickle_ms = GetParam().head_trickle_ms;
  response.continue_trickle_ms = GetParam().continue_trickle_ms;
  server_.set_route("/head", response);
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    while (server_.requests_for("/head").empty()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cancel = true;
  });

  const TransferResult result =
      transfer_get(session_, server_.url("/head"), kTimeoutMs, 0, {}, &cancel);
  canceller.join();

  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, transfer_text::kCancelled);
  EXPECT_TRUE(result.body.empty());
}

INSTANTIATE_TEST_SUITE_P(Transfer, HeadTrickleTest,
                         ::testing::Values(HeadTrickleCase{"HeaderLines", 200, 0},
                                           HeadTrickleCase{"InterimAnswers", 0, 200}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferTest, ExceptionFromCallbackReachesCallerAndSessionStaysUsable) {
  server_.set_route("/obj", ok_body(pattern(100000)));

  EXPECT_THROW(get("/obj", kTimeoutMs, 0, [](std::uint64_t) { throw std::runtime_error("full"); }),
               std::runtime_error);

  const TransferResult again = get("/obj");
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.body, pattern(100000));
}

// ---- Retried attempts --------------------------------------------------------------------------

struct ResumeCase {
  const char* name;
  std::vector<FaultResponse> sequence;
  std::vector<std::string> ranges;  // Range header of each request, in order
};

const std::string kObject = pattern(5000, 11);

class ResumeTest : public TransferTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ResumeTest, CompletesObject) {
  const ResumeCase& c = GetParam();
  server_.set_route("/obj", c.sequence);
  std::uint64_t delivered = 0;

  const TransferResult result =
      transfer_get_with_retry(session_, server_.url("/obj"), kTimeoutMs, 2,
                              [&](std::uint64_t count) { delivered += count; }, nullptr);

  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, kObject);
  std::vector<std::string> ranges;
  for (const auto& request : server_.requests_for("/obj")) ranges.push_back(request.range);
  EXPECT_EQ(ranges, c.ranges);
  EXPECT_GE(delivered, kObject.size());
}

INSTANTIATE_TEST_SUITE_P(
    Transfer, ResumeTest,
    ::testing::Values(
        ResumeCase{"CutThenPartialContent",
                   {cut_after(ok_body(kObject), 1000), ranged(ok_body(kObject))},
                   {"", "bytes=1000-"}},
        // The server ignores the range: its whole object replaces the partial one.
        ResumeCase{"CutThenWholeObject",
                   {cut_after(ok_body(kObject), 1000), ok_body(kObject)},
                   {"", "bytes=1000-"}},
        // 416: the partial body is dropped and the next attempt starts from the beginning.
        ResumeCase{"CutThenRangeRefused",
                   {cut_after(ok_body(kObject), 1000), status_only(416), ok_body(kObject)},
                   {"", "bytes=1000-", ""}},
        // A cut 206 still adds its bytes.
        ResumeCase{"TwoCutsThenRest",
                   {cut_after(ok_body(kObject), 1000), cut_after(ranged(ok_body(kObject)), 500),
                    ranged(ok_body(kObject))},
                   {"", "bytes=1000-", "bytes=1500-"}},
        // An error page adds nothing.
        ResumeCase{"CutThenErrorThenRest",
                   {cut_after(ok_body(kObject), 1000), status_only(503, "busy"),
                    ranged(ok_body(kObject))},
                   {"", "bytes=1000-", "bytes=1000-"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A 206 is spliced onto what earlier attempts kept, so it must carry the bytes that follow them.
FaultResponse partial_content(const std::string& object, const std::string& content_range) {
  FaultResponse response = status_only(206, object);
  if (!content_range.empty()) response.headers = {{"Content-Range", content_range}};
  return response;
}

TEST_F(TransferTest, PartialContentFromAnotherByteIsRefusedUnread) {
  struct Case {
    const char* name;
    std::uint64_t range_start;
    std::string content_range;
  };
  const Case cases[] = {
      {"the whole object for a resumed request", 1000, "bytes 0-4999/5000"},
      {"a later slice for a resumed request", 1000, "bytes 2000-4999/5000"},
      {"no Content-Range for a resumed request", 1000, ""},
      {"a slice for a request without a range", 0, "bytes 500-4999/5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_route("/obj", partial_content(kObject, c.content_range));

    const TransferResult result = get("/obj", kTimeoutMs, c.range_start);

    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "Partial response does not start at byte " +
                                std::to_string(c.range_start) + ": " + server_.url("/obj"));
    EXPECT_EQ(result.status, 206);
    EXPECT_TRUE(result.body.empty());
  }
}

TEST_F(TransferTest, RetryNeverSplicesAPartialResponseForAnotherRange) {
  server_.set_route("/obj", {cut_after(ok_body(kObject), 1000),
                             partial_content(kObject, "bytes 0-4999/5000")});

  const TransferResult result =
      transfer_get_with_retry(session_, server_.url("/obj"), kTimeoutMs, 2, {}, nullptr);

  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "Partial response does not start at byte 1000: " + server_.url("/obj"));
  EXPECT_EQ(result.body, kObject.substr(0, 1000));
  std::vector<std::string> ranges;
  for (const auto& request : server_.requests_for("/obj")) ranges.push_back(request.range);
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=1000-", "bytes=1000-"}));
}

TEST_F(TransferTest, RetryCountBoundsAttempts) {
  struct Case {
    std::int32_t retries;
    std::size_t attempts;
    std::string error;
    std::int32_t status;
  };
  for (const Case& c : {Case{-1, 0, "", 0}, Case{0, 1, "HTTP 500", 500},
                        Case{2, 3, "HTTP 500", 500}}) {
    SCOPED_TRACE(c.retries);
    const std::string path = "/fail" + std::to_string(c.retries);
    server_.set_route(path, status_only(500, "down"));

    const TransferResult result =
        transfer_get_with_retry(session_, server_.url(path), kTimeoutMs, c.retries, {}, nullptr);

    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.status, c.status);
    EXPECT_TRUE(result.body.empty());
    EXPECT_EQ(server_.requests_for(path).size(), c.attempts);
  }
}

TEST_F(TransferTest, RetryKeepsPartialBodyOfLastFailure) {
  server_.set_route("/obj", {cut_after(ok_body(kObject), 1000), status_only(500)});

  const TransferResult result =
      transfer_get_with_retry(session_, server_.url("/obj"), kTimeoutMs, 1, {}, nullptr);

  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "HTTP 500");
  EXPECT_EQ(result.status, 500);
  EXPECT_EQ(result.body, kObject.substr(0, 1000));
}

TEST_F(TransferTest, RetryStopsWhenCancelled) {
  std::atomic<bool> cancel{true};
  server_.set_route("/obj", ok_body("data"));
  const TransferResult before =
      transfer_get_with_retry(session_, server_.url("/obj"), kTimeoutMs, 2, {}, &cancel);
  EXPECT_FALSE(before.ok);
  EXPECT_EQ(before.error, transfer_text::kCancelled);
  EXPECT_EQ(before.status, 0);
  EXPECT_TRUE(server_.requests().empty());

  // Raised while the first attempt is being answered: no second attempt is made, and the first
  // attempt's failure is what the caller sees. Which of the two the attempt met first, the
  // cancellation or the server's answer, depends on which reached it first.
  cancel = false;
  FaultResponse failing = status_only(500, "down");
  failing.on_request = [&cancel] { cancel = true; };
  server_.set_route("/obj", failing);
  const TransferResult between =
      transfer_get_with_retry(session_, server_.url("/obj"), kTimeoutMs, 2, {}, &cancel);
  EXPECT_FALSE(between.ok);
  if (between.error == transfer_text::kCancelled) {
    EXPECT_EQ(between.status, 0);
  } else {
    EXPECT_EQ(between.error, "HTTP 500");
    EXPECT_EQ(between.status, 500);
  }
  EXPECT_EQ(server_.requests_for("/obj").size(), 1u);
}

// An object over the limit stays over it: it is not asked for again, nor kept to resume, so the
// limit bounds the memory of all attempts together.
TEST_F(TransferTest, RetryPassesBodyLimitDownAndStopsAtIt) {
  server_.set_route("/stream", endless(false));
  constexpr std::uint64_t kLimit = 1 << 20;

  const TransferResult result = transfer_get_with_retry(session_, server_.url("/stream"),
                                                        kTimeoutMs, 2, {}, nullptr, kLimit);

  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, too_large_text(kLimit, server_.url("/stream")));
  EXPECT_LE(result.body.size(), kLimit);
  ASSERT_EQ(server_.requests_for("/stream").size(), 1u);
}

// ---- Mirrors -----------------------------------------------------------------------------------

TEST_F(TransferTest, MirrorsTriedInOrderWithOneQuickAttemptBeforeTheLast) {
  server_.set_route("/a/obj", status_only(500, "a down"));
  server_.set_route("/b/obj", status_only(503, "b down"));
  const std::vector<std::string> mirrors = {server_.url("/a"), server_.url("/b")};

  const TransferResult result =
      transfer_get_from_mirrors(session_, mirrors, "obj", kTimeoutMs, {}, nullptr);

  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "HTTP 503");
  EXPECT_EQ(result.status, 503);
  std::vector<std::string> paths;
  for (const auto& request : server_.requests()) paths.push_back(request.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/a/obj", "/b/obj", "/b/obj", "/b/obj"}));
}

TEST_F(TransferTest, MirrorsReturnFirstSuccess) {
  server_.set_route("/a/obj", status_only(404));
  server_.set_route("/b/obj", ok_body("from b"));
  server_.set_route("/c/obj", ok_body("from c"));
  const std::vector<std::string> mirrors = {server_.url("/a"), server_.url("/b"),
                                            server_.url("/c")};

  const TransferResult result =
      transfer_get_from_mirrors(session_, mirrors, "obj", kTimeoutMs, {}, nullptr);

  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.body, "from b");
  EXPECT_EQ(server_.requests_for("/a/obj").size(), 1u);
  EXPECT_TRUE(server_.requests_for("/c/obj").empty());
}

TEST_F(TransferTest, MirrorEntriesAndPathJoinWithOneSlash) {
  server_.set_route("/m/x/y.bin", ok_body("joined"));
  struct Case {
    std::string entry;
    std::string path;
  };
  for (const Case& c : {Case{"/m", "x/y.bin"}, Case{"/m/", "/x/y.bin"}, Case{"/m///", "//x/y.bin"}}) {
    SCOPED_TRACE(c.entry + " + " + c.path);
    const TransferResult result = transfer_get_from_mirrors(
        session_, {server_.url(c.entry)}, c.path, kTimeoutMs, {}, nullptr);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.body, "joined");
  }
  for (const auto& request : server_.requests()) EXPECT_EQ(request.target, "/m/x/y.bin");
}

TEST_F(TransferTest, EmptyMirrorEntriesAreSkipped) {
  server_.set_route("/a/obj", status_only(500));
  const std::vector<std::string> mirrors = {"", server_.url("/a")};

  const TransferResult result =
      transfer_get_from_mirrors(session_, mirrors, "obj", kTimeoutMs, {}, nullptr);

  EXPECT_EQ(result.error, "HTTP 500");
  // The one real entry is the last in the list and so gets the full three attempts.
  EXPECT_EQ(server_.requests_for("/a/obj").size(), 3u);
}

TEST_F(TransferTest, NoMirrorAttemptGivesEmptyError) {
  std::atomic<bool> cancel{true};
  server_.set_route("/a/obj", ok_body("data"));
  const std::vector<std::vector<std::string>> lists = {{}, {""}, {server_.url("/a")}};
  for (const auto& mirrors : lists) {
    const TransferResult result = transfer_get_from_mirrors(
        session_, mirrors, "obj", kTimeoutMs, {}, mirrors.empty() || mirrors[0].empty() ? nullptr : &cancel);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.body.empty());
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(TransferTest, OnlyMirrorsBeforeTheLastHaveTheirTimeOutCapped) {
  // Answers after 4 s: too late for a capped attempt, in time for a full one.
  FaultResponse slow = ok_body("from a");
  slow.stall_before_ms = 4000;
  server_.set_route("/a/obj", slow);
  server_.set_route("/b/obj", ok_body("from b"));

  const TransferResult capped = transfer_get_from_mirrors(
      session_, {server_.url("/a"), server_.url("/b")}, "obj", 20000, {}, nullptr);
  ASSERT_TRUE(capped.ok) << capped.error;
  EXPECT_EQ(capped.body, "from b");
  EXPECT_EQ(server_.requests_for("/a/obj").size(), 1u);

  const TransferResult full =
      transfer_get_from_mirrors(session_, {server_.url("/a")}, "obj", 20000, {}, nullptr);
  ASSERT_TRUE(full.ok) << full.error;
  EXPECT_EQ(full.body, "from a");
}

TEST_F(TransferTest, MirrorsPassBodyLimitDown) {
  server_.set_route("/a/obj", endless(true));
  constexpr std::uint64_t kLimit = 1 << 20;

  const TransferResult result = transfer_get_from_mirrors(session_, {server_.url("/a/")}, "/obj",
                                                          kTimeoutMs, {}, nullptr, kLimit);

  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, too_large_text(kLimit, server_.url("/a/obj")));
}

// ---- One session, many threads -----------------------------------------------------------------

TEST_F(TransferTest, ManyThreadsShareOneSessionAndItsConnections) {
  constexpr int kThreads = 8;
  constexpr int kRequestsPerThread = 20;
  constexpr int kObjects = 4;
  for (int i = 0; i < kObjects; ++i) {
    server_.set_route("/o" + std::to_string(i), ok_body(pattern(30000 + 20000 * i, i)));
  }
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRequestsPerThread; ++r) {
        const int object = (t + r) % kObjects;
        const TransferResult result = transfer_get_from_mirrors(
            session_, {server_.base_url()}, "o" + std::to_string(object), kTimeoutMs,
            [&](std::uint64_t count) { delivered += count; }, nullptr);
        if (!result.ok || result.body != pattern(30000 + 20000 * object, object)) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server_.requests().size(), std::size_t{kThreads * kRequestsPerThread});
  std::uint64_t expected = 0;
  for (int r = 0; r < kThreads * kRequestsPerThread; ++r) expected += 30000 + 20000 * (r % kObjects);
  EXPECT_EQ(delivered.load(), expected);
  // Connections are kept and reused, not opened per request.
  EXPECT_LE(server_.connections_accepted(), 16);
}

// ---- A run's limits ----------------------------------------------------------------------------

// A session opened with a download limit holds every transfer made through it to one budget,
// whichever layer it goes through and whether or not it has a progress callback: a run's
// documents are held like its chunks. A session without a limit never waits. The budget's clock
// stands still and records what the transfers would have waited for.
TEST(SessionLimitTest, EveryTransferOfALimitedSessionDrawsFromOneBudget) {
  FaultHttpServer server;
  const std::string body = pattern(96 * 1024);
  server.set_route("/doc", ok_body(body));
  const struct {
    std::uint64_t kib_per_second;
    double expected_s;  // 3 x 96 KiB at the limit, less the budget's burst of 50 ms
  } cases[] = {{64, 4.5 - 0.05}, {1024, 0.28125 - 0.05}, {0, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kib_per_second) + " KiB/s");
    test::StillClock clock;
    TransferSession* session = open_transfer_session({c.kib_per_second, nullptr});
    ASSERT_NE(session, nullptr);
    std::uint64_t reported = 0;
    const TransferResult one = transfer_get(session, server.url("/doc"), kTimeoutMs, 0, {}, nullptr);
    const TransferResult retried =
        transfer_get_with_retry(session, server.url("/doc"), kTimeoutMs, 0, {}, nullptr);
    const TransferResult mirrored = transfer_get_from_mirrors(
        session, {server.base_url()}, "/doc", kTimeoutMs,
        [&](std::uint64_t count) { reported += count; }, nullptr);
    close_transfer_session(session);
    for (const TransferResult* result : {&one, &retried, &mirrored}) {
      EXPECT_TRUE(result->ok) << result->error;
      EXPECT_EQ(result->body, body);
    }
    EXPECT_EQ(reported, body.size()) << "the callback hears of every byte";
    EXPECT_NEAR(clock.latest_wait_s(), c.expected_s, 1e-6);
    if (c.kib_per_second == 0) {
      EXPECT_EQ(clock.waits(), 0);
    }
  }
}

// The run's cancel flag, given to its session, ends every wait for the budget, also in a transfer
// whose caller passes no cancel flag of its own (the run's documents): the transfer itself goes on
// to the end, the limit no longer holds it.
TEST(SessionLimitTest, TheRunsCancelFlagEndsEveryWaitForTheBudget) {
  FaultHttpServer server;
  const std::string body = pattern(64 * 1024);
  server.set_route("/doc", ok_body(body));
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "going on");
    std::vector<bool> stopped;
    std::mutex lock;
    testing::set_budget_clock(
        {[] { return BudgetClock::time_point{} + std::chrono::hours(1); },
         [&](BudgetClock::time_point, const std::function<bool()>& stop) {
           const std::lock_guard<std::mutex> guard(lock);
           stopped.push_back(stop());
         }});
    const std::atomic<bool> cancel{cancelled};
    TransferSession* session = open_transfer_session({1, &cancel});
    ASSERT_NE(session, nullptr);
    const TransferResult result =
        transfer_get(session, server.url("/doc"), kTimeoutMs, 0, {}, nullptr);
    close_transfer_session(session);
    testing::set_budget_clock({});
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.body, body);
    ASSERT_FALSE(stopped.empty());
    for (const bool stop : stopped) EXPECT_EQ(stop, cancelled);
  }
}

// ---- Wall-clock deadline (slow: over a minute) --------------------------------------------------

// The deadline is never shorter than 60 s, so this test needs a server that keeps a transfer
// alive that long: one byte every half time-out, so the receive time-out never fires. A second
// transfer runs side by side through a session with a download limit, as a run's transfers do:
// the time the limit holds a read moves the deadline on, the time the server takes between bytes
// must not.
TEST(TransferDeadlineTest, TrickleEndsAtWallClockDeadline) {
  FaultHttpServer server;
  FaultResponse trickle = ok_body(pattern(400));
  trickle.trickle_ms = 500;
  server.set_route("/slow", trickle);
  TransferSession* session = open_transfer_session();
  ASSERT_NE(session, nullptr);
  // 1 KiB/s: far above the trickle, yet every byte is paid for.
  TransferSession* limited_session = open_transfer_session({1, nullptr});
  ASSERT_NE(limited_session, nullptr);

  TransferResult limited;
  std::thread other([&] {
    limited = transfer_get(limited_session, server.url("/slow"), 1000, 0, {}, nullptr);
  });
  TransferResult plain = transfer_get(session, server.url("/slow"), 1000, 0, {}, nullptr);
  other.join();
  close_transfer_session(session);
  close_transfer_session(limited_session);

  for (const TransferResult* result : {&plain, &limited}) {
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(result->error, transfer_text::kDeadline);
    EXPECT_EQ(result->status, 200);
    EXPECT_FALSE(result->body.empty());
    EXPECT_LT(result->body.size(), 400u);
    EXPECT_EQ(result->body, pattern(400).substr(0, result->body.size()));
  }
}

// The deadline bounds the server's time, not the launcher's: a progress callback that holds the
// reads (the download limit waits in it) moves it on by as long, or a slow limit on a large
// object would fail every attempt. Here the callback holds the first read past the whole 60 s.
TEST(TransferDeadlineTest, TimeAProgressCallbackHoldsIsNotChargedToTheDeadline) {
  FaultHttpServer server;
  const std::string body = pattern(256 * 1024);
  server.set_route("/held", ok_body(body));
  TransferSession* session = open_transfer_session();
  ASSERT_NE(session, nullptr);
  bool first = true;
  const TransferResult result =
      transfer_get(session, server.url("/held"), 1000, 0, [&](std::uint64_t) {
        if (first) std::this_thread::sleep_for(std::chrono::seconds(61));
        first = false;
      }, nullptr);
  close_transfer_session(session);

  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.body, body);
}

// Both kinds of endless head run side by side, so the suite pays for one deadline, not two. Each
// line comes well inside the receive time-out, so only the deadline can end them.
TEST(TransferDeadlineTest, EndlessHeadsEndAtWallClockDeadline) {
  FaultHttpServer server;
  FaultResponse header_lines = ok_body("never");
  header_lines.head_trickle_ms = 1000;
  FaultResponse interim_answers = ok_body("never");
  interim_answers.continue_trickle_ms = 1000;
  server.set_route("/lines", header_lines);
  server.set_route("/continue", interim_answers);
  TransferSession* session = open_transfer_session();
  ASSERT_NE(session, nullptr);

  TransferResult lines;
  TransferResult interim;
  std::thread other([&] { lines = transfer_get(session, server.url("/lines"), 4000, 0, {}, nullptr); });
  interim = transfer_get(session, server.url("/continue"), 4000, 0, {}, nullptr);
  other.join();
  close_transfer_session(session);

  for (const TransferResult* result : {&lines, &interim}) {
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(result->error, transfer_text::kDeadline);
    EXPECT_TRUE(result->body.empty());
  }
}

}  // namespace
}  // namespace quor::patch
