#pragma once
// The signed lists from the texts a launcher holds. A release may offer its manifest and its
// verification index as zstd deltas against the lists of older releases:
//
//   "manifest_deltas": [{"from": <SHA-256 of the older plain text>, "url": <address>,
//                        "size": <bytes of the delta>, "sha256": <of the delta>}, ...]
//   "verify_deltas":   the same for the index
//
// members that older launchers pass over. A run that holds the list of its folder's last install
// (held_documents.h) takes it as it is when the release's signature holds over it (the same
// list again), else fetches the delta from it when the release offers one, else the whole list.
//
// Where the trust line runs. Whatever the held text or the delta yields is used only when the
// release's signature holds over it and it has the release's size: the very check a whole list
// passes. Any failure on the way -- the delta missing, of another size or digest than the
// release says, refused by the decoder, or a result of another size or one the signature does
// not cover -- costs the run the whole list and nothing more, and only the whole list's bad
// signature ends the run with SECURITY ERROR. That keeps the rule that a signature failure is
// final: SECURITY ERROR says the service's bytes were altered, and only bytes the service sent as
// the list itself can show that. A delta result that the signature refuses is made of a text on
// the player's own disk and a delta whose digest the signed release gives: it means the delta
// was made against other bytes than its "from" names, or the held text changed after it was
// read, and says nothing of the service. A service that forges a delta gains nothing: the run
// fetches the whole list, as it would from a service that offered no delta.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "patch/held_documents.h"
#include "patch/transfer/transfer.h"

namespace quor::patch {

struct DocumentDelta {
  std::string from;  // SHA-256 of the plain text it applies to
  std::string url;   // absolute, or relative to the mirrors
  std::uint64_t size = 0;
  std::string sha256;  // of the delta object
};

// The first delta in `release`'s member `member` from the text whose digest is `from`, for a list
// of `raw_size` bytes. Only a well-formed element counts: an object whose "from" and "sha256" are
// 64 lower-case hex digits, "url" a non-empty text and "size" a whole number from 1 to the largest
// compressed form of `raw_size` bytes. Anything else -- a member of another type, elements of
// other types or with other members -- is passed over, never a failure.
std::optional<DocumentDelta> offered_delta(const Json& release, const char* member,
                                           const std::string& from, std::uint64_t raw_size);
// Every well-formed delta of the member, in its order, whatever text it is from.
std::vector<DocumentDelta> offered_deltas(const Json& release, const char* member,
                                          std::uint64_t raw_size);

// The release members of one list and its limits.
struct ListDocument {
  ListKind kind;
  const char* signature_member;  // over the plain text
  const char* size_member;       // the plain text's exact size
  const char* deltas_member;
  std::uint64_t max_raw_size;
};
extern const ListDocument kManifestList;
extern const ListDocument kIndexList;

// What the held text can do for this release's list.
enum class HeldUse {
  none,   // nothing held, or nothing offered from it: the whole list
  as_is,  // it is this release's list
  delta,  // the release offers a delta from it
};
struct HeldPlan {
  HeldUse use = HeldUse::none;
  DocumentDelta delta;  // for HeldUse::delta
};
HeldPlan plan_from_held(ListTexts& lists, const Json& release, const ListDocument& list);

// Starts fetching the delta the plan names, as take_from_held will (prefetch in transfer.h).
void prefetch_delta(TransferSession* session, const std::vector<std::string>& mirrors,
                    const DocumentDelta& delta);

// The list's plain text from the held one, as the plan says: the held text itself (moved out of
// `lists`: it stays on disk), or the delta applied to it. Its signature holds and it has the
// release's size. HeldUse::none when neither serves and the caller fetches the whole list;
// nothing on this path is ever an error of the run.
HeldUse take_from_held(TransferSession* session, const std::vector<std::string>& mirrors,
                       const Json& release, const ListDocument& list, ListTexts& lists,
                       std::string& text);

}  // namespace quor::patch
