#pragma once
// WinHTTP's account of a secure connection that failed, in the seam's terms (platform/http.h).
// Windows reports a refused certificate as ERROR_WINHTTP_SECURE_FAILURE and says what was wrong
// in the flags of the WINHTTP_CALLBACK_STATUS_SECURE_FAILURE notification before it; other
// implementations name the fault in the error itself (ERROR_WINHTTP_SECURE_CERT_CN_INVALID and
// its kin); Wine's reports every refusal as ERROR_WINHTTP_SECURE_CHANNEL_ERROR, a secure
// connection that did not come about, and names no certificate.
#include <windows.h>

#include <optional>

#include "platform/http.h"

namespace quor::platform::win32 {

// `error` ended the request; `secure_flags` are those of its secure-failure notification (0 when
// none came); `not_yet_valid` tells a certificate whose dates are wrong because its validity has
// yet to begin. Nothing for a failure that is not about the secure connection.
std::optional<TlsFailure> winhttp_tls_failure(DWORD error, DWORD secure_flags, bool not_yet_valid);

}  // namespace quor::platform::win32
