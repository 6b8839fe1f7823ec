/*
 * Gives libcurl's error numbers as the decimal text that failure messages contain.
 */
#include "support/http_client_codes.h"

namespace quor::test::http_codes {

std::string connection_refused() { return "7"; }  // CURLE_COULDNT_CONNECT
std::string timed_out() { return "28"; }           // CURLE_OPERATION_TIMEDOUT

}  // namespace quor::test::http_codes
