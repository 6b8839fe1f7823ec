#pragma once
// A player's computer trusts a CDN's certificate authority and finds its host by name; a test
// needs the same for an authority and host names of its own, without a word to the launcher (it
// has no option that could say so, and must not). So the test process moves into a mount
// namespace of its own in which the system's certificate bundle and /etc/hosts are copies with
// the test's additions, bind-mounted over the originals: the launcher's code in this process, and
// every program the process starts from then on (the Linux launcher, Wine and the Windows
// launcher), reads them as the system's. Nothing outside the process sees the change.
#include <string>
#include <vector>

namespace quor::test {

// The bundle Debian's libcurl reads (its built-in CURLOPT_CAINFO, `curl-config --ca`) and the
// first place Wine's crypt32 takes its trusted roots from.
inline constexpr const char* kSystemCertificateBundle = "/etc/ssl/certs/ca-certificates.crt";

// Trusts `authority_pem` beside the system's authorities and resolves each of `host_names` to
// 127.0.0.1, for the rest of this process's life. Returns an empty text when done, or why it
// cannot be done here (a mount namespace needs root) for the caller to skip with; throws
// std::runtime_error when it fails as root. The namespace is the calling thread's, so this must
// come before the process starts any thread (std::logic_error otherwise), and only once.
std::string trust_in_this_process(const std::string& authority_pem,
                                  const std::vector<std::string>& host_names);

}  // namespace quor::test
