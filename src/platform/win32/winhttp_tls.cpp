#include "platform/win32/winhttp_tls.h"

#include <winhttp.h>

namespace quor::platform::win32 {
namespace {

constexpr DWORD kCertificateFlags =
    WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED | WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT |
    WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED | WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA |
    WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID | WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID |
    WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE;

// Several faults may be flagged at once; the one named is the one OpenSSL, which judges the chain
// before the name, names on Linux: the authority, then the dates, then the name.
TlsFailure from_flags(DWORD flags, bool not_yet_valid) {
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return TlsFailure::unknown_authority;
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) {
    return not_yet_valid ? TlsFailure::not_yet_valid : TlsFailure::expired;
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) return TlsFailure::other_name;
  return TlsFailure::invalid_certificate;
}

}  // namespace

std::optional<TlsFailure> winhttp_tls_failure(DWORD error, DWORD secure_flags,
                                              bool not_yet_valid) {
  switch (error) {
    case ERROR_WINHTTP_SECURE_FAILURE:
      if (secure_flags & kCertificateFlags) return from_flags(secure_flags, not_yet_valid);
      return TlsFailure::handshake;
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return TlsFailure::unknown_authority;
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return not_yet_valid ? TlsFailure::not_yet_valid : TlsFailure::expired;
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return TlsFailure::other_name;
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return TlsFailure::invalid_certificate;
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return TlsFailure::handshake;
    default:
      return std::nullopt;
  }
}

}  // namespace quor::platform::win32
