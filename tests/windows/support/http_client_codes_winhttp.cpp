#include "support/http_client_codes.h"

namespace quor::test::http_codes {

std::string connection_refused() { return "12029"; }  // ERROR_WINHTTP_CANNOT_CONNECT
std::string timed_out() { return "12002"; }           // ERROR_WINHTTP_TIMEOUT

}  // namespace quor::test::http_codes
