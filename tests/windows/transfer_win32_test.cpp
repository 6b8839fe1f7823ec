// The transfer rules on WinHTTP where it shows a server less than the Linux client does: it hands
// over a response head only once the head is whole, and follows redirects itself. A head that
// never ends still ends the attempt, by the receive time-out instead of the deadline (the header
// lines come in unseen), and a redirect that names no place to go fails the attempt.
#include <gtest/gtest.h>
#include <windows.h>
#include <winhttp.h>

#include <optional>
#include <string>

#include "patch/transfer/transfer.h"
#include "platform/win32/winhttp_tls.h"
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

// How a failed secure connection reads on Windows, whose WinHTTP names the certificate's faults in
// the flags of its secure-failure notification (Wine sends none, and only ever the channel error,
// so the Linux suite under Wine cannot reach these): the fault named, when several are flagged,
// is the one OpenSSL names on Linux.
TEST(Win32Transfer, SecureFailuresReadAsTheSeamsReasons) {
  using platform::TlsFailure;
  constexpr DWORD kCa = WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA;
  constexpr DWORD kName = WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;
  constexpr DWORD kDate = WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID;
  struct Case {
    DWORD error;
    DWORD flags;
    bool not_yet_valid;
    std::optional<TlsFailure> expected;
  };
  const Case cases[] = {
      {ERROR_WINHTTP_SECURE_FAILURE, kName, false, TlsFailure::other_name},
      {ERROR_WINHTTP_SECURE_FAILURE, kDate, false, TlsFailure::expired},
      {ERROR_WINHTTP_SECURE_FAILURE, kDate, true, TlsFailure::not_yet_valid},
      {ERROR_WINHTTP_SECURE_FAILURE, kCa | kName | kDate, false, TlsFailure::unknown_authority},
      {ERROR_WINHTTP_SECURE_FAILURE, kName | kDate, false, TlsFailure::expired},
      {ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, false,
       TlsFailure::invalid_certificate},
      {ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, false,
       TlsFailure::handshake},
      {ERROR_WINHTTP_SECURE_FAILURE, 0, false, TlsFailure::handshake},
      {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, 0, false, TlsFailure::other_name},
      {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, 0, true, TlsFailure::not_yet_valid},
      {ERROR_WINHTTP_SECURE_INVALID_CA, 0, false, TlsFailure::unknown_authority},
      {ERROR_WINHTTP_SECURE_CERT_REVOKED, 0, false, TlsFailure::invalid_certificate},
      {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, 0, false, TlsFailure::handshake},
      {ERROR_WINHTTP_CANNOT_CONNECT, kName, false, std::nullopt},
      {ERROR_WINHTTP_TIMEOUT, 0, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.error) + " flags " + std::to_string(c.flags));
    EXPECT_EQ(platform::win32::winhttp_tls_failure(c.error, c.flags, c.not_yet_valid),
              c.expected);
  }
}

}  // namespace
}  // namespace quor::patch
