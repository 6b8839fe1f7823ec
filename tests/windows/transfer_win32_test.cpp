// The transfer rules on WinHTTP where it shows a server less than the Linux client does: it hands
// over a response head only once the head is whole, and follows redirects itself. A head that
// never ends still ends the attempt, by the receive time-out instead of the deadline (the header
// lines come in unseen), and a redirect that names no place to go fails the attempt.
#include <gtest/gtest.h>

#include <string>

#include "patch/transfer/transfer.h"
#include "support/fault_http_server.h"

namespace quor::patch {
namespace {

using test::FaultResponse;

TEST(Win32Transfer, ResponsesWinHttpCannotHandOverEndTheAttempt) {
  struct Case {
    const char* name;
    FaultResponse response;
  };
  FaultResponse header_lines = test::ok_body("never");
  header_lines.head_trickle_ms = 200;  // well inside the time-out, for ever
  FaultResponse interim_answers = test::ok_body("never");
  interim_answers.continue_trickle_ms = 200;
  const Case cases[] = {{"header lines", header_lines},
                        {"interim answers", interim_answers},
                        {"redirect without a place", test::status_only(302, "elsewhere")}};
  test::FaultHttpServer server;
  TransferSession* session = open_transfer_session();
  ASSERT_NE(session, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_route("/obj", c.response);
    const TransferResult result = transfer_get(session, server.url("/obj"), 1000, 0, {}, nullptr);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error.rfind("HTTP request failed (winerr=", 0), 0u) << result.error;
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.body.empty());
  }
  close_transfer_session(session);
}

}  // namespace
}  // namespace quor::patch
