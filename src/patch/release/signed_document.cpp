#include "patch/release/signed_document.h"

#include <chrono>
#include <thread>

#include "common/text.h"
#include "patch/signature.h"

namespace quor::patch {
namespace {

constexpr std::int32_t kDocumentTimeoutMs = 12000;
constexpr std::int32_t kSignatureTimeoutMs = 10000;
constexpr std::int32_t kAbsoluteRetries = 2;

// An absolute address is fetched as it stands; anything else is a path on the mirror list.
TransferResult fetch_address(TransferSession* session, const std::vector<std::string>& mirrors,
                             const std::string& address, std::int32_t timeout_ms,
                             std::uint64_t max_body) {
  if (is_absolute_url(address)) {
    return transfer_get_with_retry(session, address, timeout_ms, kAbsoluteRetries, {}, nullptr,
                                   max_body);
  }
  return transfer_get_from_mirrors(session, mirrors, address, timeout_ms, {}, nullptr, max_body);
}

void prefetch_address(TransferSession* session, const std::vector<std::string>& mirrors,
                      const std::string& address, std::int32_t timeout_ms,
                      std::uint64_t max_body) {
  if (is_absolute_url(address)) {
    prefetch_with_retry(session, address, timeout_ms, kAbsoluteRetries, max_body);
  } else {
    prefetch_from_mirrors(session, mirrors, address, timeout_ms, max_body);
  }
}

enum class PairCheck { verified, not_fetched, mismatched };

// A publication of the service takes a fraction of a second on one server, longer behind caches.
constexpr std::chrono::milliseconds kRepublishPause{1500};

// Fetches the document and, when `signature` is empty, its detached signature, and checks the one
// against the other. `body` receives the document's bytes once they verify; `error` says why not.
PairCheck fetch_checked_pair(TransferSession* session, const std::vector<std::string>& mirrors,
                             const std::string& address, const std::string& signature,
                             std::string& body, std::string& error) {
  TransferResult fetched =
      fetch_address(session, mirrors, address, kDocumentTimeoutMs, kMaxJsonDocumentBytes);
  if (!fetched.ok) {
    error = "Failed fetching " + address + ": " + fetched.error;
    return PairCheck::not_fetched;
  }

  std::string signature_text = signature;
  if (signature_text.empty()) {
    TransferResult detached = fetch_address(session, mirrors, address + ".sig",
                                            kSignatureTimeoutMs, kMaxSignatureBytes);
    if (!detached.ok) {
      error = "Missing Ed25519 signature for " + address;
      return PairCheck::not_fetched;
    }
    signature_text = std::move(detached.body);
  }

  if (!verify_signature_hex(fetched.body.data(), fetched.body.size(), signature_text)) {
    error = "SECURITY ERROR: Invalid Ed25519 signature on " + address;
    return PairCheck::mismatched;
  }
  body = std::move(fetched.body);
  return PairCheck::verified;
}

}  // namespace

void prefetch_signed_json(TransferSession* session, const std::vector<std::string>& mirrors,
                          const std::string& address, const std::string& signature) {
  prefetch_address(session, mirrors, address, kDocumentTimeoutMs, kMaxJsonDocumentBytes);
  if (signature.empty()) {
    prefetch_address(session, mirrors, address + ".sig", kSignatureTimeoutMs, kMaxSignatureBytes);
  }
}

void prefetch_detached_signature(TransferSession* session,
                                 const std::vector<std::string>& mirrors,
                                 const std::string& address) {
  prefetch_address(session, mirrors, address + ".sig", kSignatureTimeoutMs, kMaxSignatureBytes);
}

bool is_absolute_url(const std::string& text) {
  return starts_with(text, "http://") || starts_with(text, "https://");
}

bool fetch_signed_json(TransferSession* session, const std::vector<std::string>& mirrors,
                       const std::string& address, const std::string& signature, Json& document,
                       std::string& error, std::string* signed_bytes) {
  std::string body;
  std::string refusal;
  PairCheck check = fetch_checked_pair(session, mirrors, address, signature, body, refusal);
  if (check == PairCheck::mismatched && signature.empty()) {
    // A detached signature is an object of its own, and a publication replaces the document and
    // its signature one after the other: a reader in between holds a genuine document beside the
    // signature of the release before or after it. Once the publisher has had the time to finish,
    // the pair is asked for again, both fresh, and only a pair that verifies is taken; whatever
    // else that second look finds, the refusal of the first one stands.
    std::this_thread::sleep_for(kRepublishPause);
    prefetch_detached_signature(session, mirrors, address);
    std::string second_refusal;
    check = fetch_checked_pair(session, mirrors, address, signature, body, second_refusal);
  }
  if (check != PairCheck::verified) {
    error = refusal;
    return false;
  }

  // Only now that the bytes are known to come from the service is any of them interpreted.
  if (!parse_service_json(body, address, document, error)) return false;
  if (signed_bytes != nullptr) *signed_bytes = std::move(body);
  return true;
}

bool parse_service_json(const std::string& text, const std::string& name, Json& document,
                        std::string& error) {
  std::string refusal;
  if (parse_json(text, document, refusal)) return true;
  error = "Malformed JSON in " + name + ": " + refusal;
  return false;
}

}  // namespace quor::patch
