#pragma once
// Signed JSON documents of the patch service: fetched, checked against their Ed25519 signature
// over the exact bytes received, and only then parsed.
#include <string>
#include <vector>

#include "common/json.h"
#include "patch/transfer/transfer.h"

namespace quor::patch {

// True when the text starts with "http://" or "https://" (case-sensitive).
bool is_absolute_url(const std::string& text);

// Fetches `address` (absolute, or relative through the mirrors), takes the signature from
// `signature` or, when that is empty, from the detached `address` + ".sig", verifies, parses.
// A detached signature that does not verify may belong to a publication under way: the pair is
// fetched again once, after a pause of a second or two, and taken only if it verifies then; the
// error is the first refusal otherwise.
// On success fills `document` (and `signed_bytes`, when given, with the bytes the signature
// covers); on failure fills `error`; the other outputs are untouched.
bool fetch_signed_json(TransferSession* session, const std::vector<std::string>& mirrors,
                       const std::string& address, const std::string& signature, Json& document,
                       std::string& error, std::string* signed_bytes = nullptr);

// Starts fetching what fetch_signed_json with these arguments will fetch (prefetch in
// transfer.h): the document, and its detached signature when `signature` is empty.
void prefetch_signed_json(TransferSession* session, const std::vector<std::string>& mirrors,
                          const std::string& address, const std::string& signature);
// Only the detached signature, for a document about to be fetched.
void prefetch_detached_signature(TransferSession* session,
                                 const std::vector<std::string>& mirrors,
                                 const std::string& address);

// Parses a document of the service that passed its signature check (parse_json). `name` names it
// in the error: "Malformed JSON in <name>: <why>".
bool parse_service_json(const std::string& text, const std::string& name, Json& document,
                        std::string& error);

// Largest signed JSON document and detached signature accepted.
inline constexpr std::uint64_t kMaxJsonDocumentBytes = 256ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxSignatureBytes = 64ull * 1024;

}  // namespace quor::patch
