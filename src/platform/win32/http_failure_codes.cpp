// What WinHTTP's error numbers (ERROR_WINHTTP_*) say of the network.
#include <windows.h>
#include <winhttp.h>

#include "platform/http.h"

namespace quor::platform {

// Sorts a WinHTTP error number into the coarser HttpFailure kinds by a plain switch that keeps no
// state. A number not listed, 0 and ERROR_WINHTTP_INVALID_URL among them, comes out as other. The
// codes that http_timed_out_code and http_bad_reply_code return map to timed_out and cut, so those
// cases must stay in step.
HttpFailure http_failure_of_code(std::uint32_t code) {
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return HttpFailure::unreachable;
    case ERROR_WINHTTP_TIMEOUT:
      return HttpFailure::timed_out;
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return HttpFailure::cut;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      return HttpFailure::secure_channel;
    default:
      return HttpFailure::other;
  }
}

}  // namespace quor::platform
