#include "patch/verify/document_delta.h"

#include "patch/release/signed_document.h"
#include "patch/sha256.h"
#include "patch/signature.h"
#include "patch/verify/file_list.h"
#include "patch/zstd_codec.h"

namespace quor::patch {
namespace {

constexpr std::int32_t kDeltaTimeoutMs = 12000;
constexpr std::int32_t kAbsoluteRetries = 1;

const std::string* text_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// A whole number of 0 or more, as the JSON library may hold one (unsigned or signed).
bool whole_number(const Json& value, std::uint64_t& number) {
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
    return true;
  }
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    number = static_cast<std::uint64_t>(value.get<std::int64_t>());
    return true;
  }
  return false;
}

bool read_delta(const Json& element, std::uint64_t raw_size, DocumentDelta& delta) {
  if (!element.is_object()) return false;
  const std::string* from = text_member(element, "from");
  const std::string* url = text_member(element, "url");
  const std::string* sha256 = text_member(element, "sha256");
  const auto size = element.find("size");
  if (from == nullptr || url == nullptr || sha256 == nullptr || size == element.end()) {
    return false;
  }
  std::uint64_t bytes = 0;
  if (!is_sha256_text(*from) || !is_sha256_text(*sha256) || url->empty() ||
      !whole_number(*size, bytes)) {
    return false;
  }
  // A delta larger than zstd makes of the whole list is none a publisher made, and the launcher
  // holds no more for one than for the whole compressed list.
  if (bytes < 1 || bytes > compressed_document_limit(raw_size)) return false;
  delta = {*from, *url, bytes, *sha256};
  return true;
}

// The size and signature the release gives the list; false when it gives none usable, and the
// held text then has nothing to offer.
bool signed_size(const Json& release, const ListDocument& list, std::string& signature,
                 std::uint64_t& raw_size) {
  if (!release.is_object()) return false;
  const std::string* member = text_member(release, list.signature_member);
  const auto size = release.find(list.size_member);
  if (member == nullptr || member->empty() || size == release.end()) return false;
  signature = *member;
  // Read as the whole list's size is read (read_u64), without its type error: the whole list's
  // road reports that.
  if (size->is_number_float()) {
    raw_size = truncate_to_u64(size->get<double>());
  } else if (!whole_number(*size, raw_size)) {
    return false;
  }
  return raw_size >= 1 && raw_size <= list.max_raw_size;
}

bool is_signed_list(const std::string& text, std::uint64_t raw_size, const std::string& signature) {
  return text.size() == raw_size && verify_signature_hex(text.data(), text.size(), signature);
}

TransferResult fetch_delta(TransferSession* session, const std::vector<std::string>& mirrors,
                           const DocumentDelta& delta) {
  if (is_absolute_url(delta.url)) {
    return transfer_get_with_retry(session, delta.url, kDeltaTimeoutMs, kAbsoluteRetries, {},
                                   nullptr, delta.size);
  }
  return transfer_get_from_mirrors(session, mirrors, delta.url, kDeltaTimeoutMs, {}, nullptr,
                                   delta.size);
}

// The delta applied to the held text, when every check on the way holds.
bool apply_delta(TransferSession* session, const std::vector<std::string>& mirrors,
                 const DocumentDelta& delta, const HeldText& held, std::uint64_t raw_size,
                 const std::string& signature, std::string& text) {
  const TransferResult fetched = fetch_delta(session, mirrors, delta);
  if (!fetched.ok || fetched.body.size() != delta.size ||
      sha256_hex(fetched.body.data(), fetched.body.size()) != delta.sha256) {
    return false;
  }
  std::string result;
  if (!zstd_decompress_against(fetched.body, held.text, raw_size, result)) return false;
  if (!is_signed_list(result, raw_size, signature)) return false;
  text.swap(result);
  return true;
}

}  // namespace

const ListDocument kManifestList{ListKind::manifest, "manifest_sig", "manifest_raw_size",
                                 "manifest_deltas", kMaxManifestBytes};
const ListDocument kIndexList{ListKind::verify_index, "verify_sig", "verify_raw_size",
                              "verify_deltas", kMaxVerifyIndexBytes};

std::vector<DocumentDelta> offered_deltas(const Json& release, const char* member,
                                          std::uint64_t raw_size) {
  std::vector<DocumentDelta> offered;
  if (!release.is_object()) return offered;
  const auto deltas = release.find(member);
  if (deltas == release.end() || !deltas->is_array()) return offered;
  for (const Json& element : *deltas) {
    DocumentDelta delta;
    if (read_delta(element, raw_size, delta)) offered.push_back(std::move(delta));
  }
  return offered;
}

std::optional<DocumentDelta> offered_delta(const Json& release, const char* member,
                                           const std::string& from, std::uint64_t raw_size) {
  for (DocumentDelta& delta : offered_deltas(release, member, raw_size)) {
    if (delta.from == from) return std::move(delta);
  }
  return std::nullopt;
}

HeldPlan plan_from_held(ListTexts& lists, const Json& release, const ListDocument& list) {
  std::string signature;
  std::uint64_t raw_size = 0;
  if (!signed_size(release, list, signature, raw_size)) return {};
  RunList& run = run_list(lists, list.kind);
  const HeldText& held = held_text(lists, list.kind);
  if (held.sha256.empty()) return {};
  // Asked before the prefetch and again when the list is read: the signature is checked once.
  if (!run.held_is_current) run.held_is_current = is_signed_list(held.text, raw_size, signature);
  if (*run.held_is_current) return {HeldUse::as_is, {}};
  std::optional<DocumentDelta> delta =
      offered_delta(release, list.deltas_member, held.sha256, raw_size);
  if (!delta) return {};
  return {HeldUse::delta, std::move(*delta)};
}

void prefetch_delta(TransferSession* session, const std::vector<std::string>& mirrors,
                    const DocumentDelta& delta) {
  if (is_absolute_url(delta.url)) {
    prefetch_with_retry(session, delta.url, kDeltaTimeoutMs, kAbsoluteRetries, delta.size);
  } else {
    prefetch_from_mirrors(session, mirrors, delta.url, kDeltaTimeoutMs, delta.size);
  }
}

HeldUse take_from_held(TransferSession* session, const std::vector<std::string>& mirrors,
                       const Json& release, const ListDocument& list, ListTexts& lists,
                       std::string& text) {
  const HeldPlan plan = plan_from_held(lists, release, list);
  if (plan.use == HeldUse::none) return HeldUse::none;
  HeldText& held = held_text(lists, list.kind);
  if (plan.use == HeldUse::as_is) {
    text = std::move(held.text);
    held.text.clear();
    return HeldUse::as_is;
  }
  std::string signature;
  std::uint64_t raw_size = 0;
  signed_size(release, list, signature, raw_size);
  if (!apply_delta(session, mirrors, plan.delta, held, raw_size, signature, text)) {
    return HeldUse::none;
  }
  // The reference is of no more use, and may be as large as the list.
  held.text = std::string();
  return HeldUse::delta;
}

}  // namespace quor::patch
