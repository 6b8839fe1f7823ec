/*
 * Prepares, once per process, the certificates the TLS tests serve, and lists the refusals
 * expected for the bad ones. make_sites() creates two authorities and has only one trusted; if
 * that fails, no server certificate is issued and the reason is kept. tls_sites() hands out that
 * one result on each call.
 */
#include "support/tls_sites.h"

#include <memory>

#include "support/private_trust.h"
#include "support/temp_dir.h"

namespace quor::test {
namespace {

// Owns the folder along with the certificate paths that point into it, so the PEM files last as
// long as the static that holds this.
struct Made {
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<TlsSites> sites;
  std::string skip_reason;
};

Made make_sites() {
  Made made;
  made.dir = std::make_unique<TempDir>("quor-tls");
  // The authorities are needed only for issuing and end with this function; the issued files stay
  // in `dir`.
  const TestAuthority trusted(made.dir->path(), "Quor Test Authority");
  const TestAuthority stranger(made.dir->path(), "Quor Stranger Authority");
  made.skip_reason = trust_in_this_process(trusted.certificate_pem(),
                                           {kServiceHost, kMirrorHost, kOtherHost});
  if (!made.skip_reason.empty()) return made;
  made.sites = std::make_unique<TlsSites>();
  TlsSites& sites = *made.sites;
  sites.valid = trusted.issue("valid", {kServiceHost});
  sites.other_name = trusted.issue("other-name", {kOtherHost});
  sites.expired = trusted.issue("expired", {kServiceHost}, Validity::expired);
  sites.not_yet_valid = trusted.issue("not-yet-valid", {kServiceHost}, Validity::not_yet_valid);
  sites.unknown_authority = stranger.issue("unknown-authority", {kServiceHost});
  return made;
}

}  // namespace

const TlsSites* tls_sites(std::string& skip_reason) {
  static const Made made = make_sites();
  skip_reason = made.skip_reason;
  return made.sites.get();
}

// Pointers to members let the table exist without any certificates; a test applies each one to the
// TlsSites it got from tls_sites().
const std::vector<RefusedCertificate>& refused_certificates() {
  static const std::vector<RefusedCertificate> cases = {
      {"another host name", &TlsSites::other_name, "it was issued for another name"},
      {"expired", &TlsSites::expired, "it has expired"},
      {"not valid yet", &TlsSites::not_yet_valid, "it is not valid yet"},
      {"unknown authority", &TlsSites::unknown_authority,
       "it is not from an authority this computer trusts"},
  };
  return cases;
}

std::string certificate_refusal(const std::string& host, const std::string& reason) {
  return "Cannot verify the TLS certificate of " + host + ": " + reason;
}

}  // namespace quor::test
