#pragma once
// Certificate authorities of a test's own, made with OpenSSL while the test runs: no key is ever
// committed, and an authority is trusted only where a test installs it (private_trust.h).
#include <memory>
#include <string>
#include <vector>

namespace quor::test {

// When a certificate may be used, against the clock of the moment it is made.
enum class Validity {
  current,        // from a day ago to thirty days on
  expired,        // ended a day ago
  not_yet_valid,  // begins in a day
};

// A server's certificate and key, as PEM files.
struct ServerCertificate {
  std::string certificate;
  std::string key;
};

class TestAuthority {
 public:
  // A new RSA key and self-signed authority certificate named `name`; its files go into `dir`.
  TestAuthority(const std::string& dir, const std::string& name);
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  // The authority's own certificate, PEM text.
  const std::string& certificate_pem() const { return certificate_pem_; }

  // Issues a server certificate for the DNS names `host_names` (the first is also its common
  // name), written to `dir`/`stem`.pem and `stem`.key. Throws std::runtime_error on failure.
  ServerCertificate issue(const std::string& stem, const std::vector<std::string>& host_names,
                          Validity validity = Validity::current) const;

 private:
  struct Keys;
  std::string dir_;
  std::string certificate_pem_;
  std::unique_ptr<Keys> keys_;
};

}  // namespace quor::test
