#pragma once
// The error numbers the edition's HTTP client reports for the failures the transfer tests
// provoke, as the failure texts show them: libcurl's on Linux (http_client_codes_curl.cpp),
// WinHTTP's on Windows (windows/support/http_client_codes_winhttp.cpp).
#include <string>

namespace quor::test::http_codes {

std::string connection_refused();
// No byte within the time-out, as the transfer rules report it.
std::string timed_out();

}  // namespace quor::test::http_codes
