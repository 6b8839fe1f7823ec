#pragma once
// What the TLS tests serve with: host names that resolve to loopback and certificates for them,
// good and bad, from an authority made for this process and trusted in it (private_trust.h).
#include <string>
#include <vector>

#include "support/test_authority.h"

namespace quor::test {

inline constexpr const char* kServiceHost = "cdn.quor.test";
// Resolves to loopback like the others, but no certificate names it.
inline constexpr const char* kMirrorHost = "mirror.quor.test";
inline constexpr const char* kOtherHost = "other.quor.test";

struct TlsSites {
  ServerCertificate valid;              // for kServiceHost, from the trusted authority
  ServerCertificate other_name;         // for kOtherHost alone
  ServerCertificate expired;            // for kServiceHost, ended a day ago
  ServerCertificate not_yet_valid;      // for kServiceHost, begins in a day
  ServerCertificate unknown_authority;  // for kServiceHost, from an authority nobody trusts
};

// Made on first use, which must come before the process starts a thread; null, with
// `skip_reason` saying why, where this process cannot trust the test authority (not root).
const TlsSites* tls_sites(std::string& skip_reason);

// A certificate for kServiceHost that the launcher must refuse, and the reason it gives.
struct RefusedCertificate {
  const char* name;
  ServerCertificate TlsSites::*certificate;
  const char* reason;
};
const std::vector<RefusedCertificate>& refused_certificates();

// The launcher's words for a refused certificate of `host`.
std::string certificate_refusal(const std::string& host, const std::string& reason);

}  // namespace quor::test
