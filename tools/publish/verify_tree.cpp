/*
 * Checks a published release tree, in a folder or over HTTP, by following it from release.json as
 * a launcher would. verify_service_tree() checks the options, opens the source and runs one
 * TreeCheck, which accepts the signed release first and keeps it in release_ for the later checks.
 * Those go through the channel, expiry, changelog, index, manifest and list deltas, and gather the
 * chunks, file deltas and launcher executables into one list that check_objects() fetches last.
 * Signed documents are parsed only after their signature holds. A release that cannot be accepted
 * ends the run; after other faults the remaining checks go on, and the fault count decides the
 * exit code.
 */
#include "verify_tree.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/hex.h"
#include "common/json.h"
#include "common/text.h"
#include "common/utc_time.h"
#include "patch/release/release_channel.h"
#include "patch/release/release_freshness.h"
#include "patch/release/signed_document.h"
#include "patch/repair/chunk_object.h"
#include "patch/repair/file_delta.h"
#include "patch/signature.h"
#include "patch/transfer/transfer.h"
#include "patch/verify/document_delta.h"
#include "patch/verify/file_list.h"
#include "patch/zstd_codec.h"
#include "digest.h"
#include "publish.h"
#include "tree_source.h"
#include "verify_objects.h"
#include "verify_report.h"

namespace quor::publish {
namespace {

// A release that expires sooner than this is a warning: time to re-sign it.
constexpr std::int64_t kExpiryWarningSeconds = 7 * 86400;
constexpr std::int64_t kDaySeconds = 86400;

// How the launcher fetches each kind of document (its transfer layer's callers).
constexpr FetchRule kDocumentRule{12000, 2, patch::kMaxJsonDocumentBytes};
constexpr FetchRule kSignatureRule{10000, 2, patch::kMaxSignatureBytes};
constexpr FetchRule kLauncherRule{20000, 2, patch::kDefaultBodyLimit};
// The remaining kinds have only a time-out here: their byte limit depends on the size that
// release.json or the manifest lists, so their rules are built where the objects are fetched or
// queued.
constexpr std::int32_t kIndexTimeoutMs = 12000;
constexpr std::int32_t kCompressedManifestTimeoutMs = 15000;
constexpr std::int32_t kDeltaTimeoutMs = 15000;

// The release members the launcher reads with a fixed type: one of another type stops its run.
constexpr const char* kTextMembers[] = {
    "game_version",   "changelog_url",       "changelog_sig",       "urgent_notice",
    "manifest_url",   "manifest_zst_url",    "manifest_sig",        "verify_zst_url",
    "verify_sig",     "launcher_version",    "launcher_url",        "launcher_sha256",
    "launcher_version_linux", "launcher_url_linux", "launcher_sha256_linux"};
constexpr const char* kNumberMembers[] = {"manifest_raw_size", "verify_raw_size"};

// Each edition's launcher: the release members that describe it and its place in the tree.
struct LauncherEdition {
  const char* label;
  // Appended to "launcher_url" and "launcher_sha256": "_linux" gives launcher_url_linux, the empty
  // suffix gives launcher_url itself.
  const char* member_suffix;
  // Relative to the channel's folder when a channel is checked, otherwise to the root of the tree.
  const char* tree_path;
};
constexpr LauncherEdition kLauncherEditions[] = {
    {"launcher (Linux)", "_linux", "launcher/linux-x64/Quor_Launcher"},
    {"launcher (Windows)", "", "launcher/Quor_Launcher.exe"}};

// The key in the two forms needed here: bytes for checking signatures, lower-case hex for the
// report's text.
struct PublicKey {
  std::array<std::uint8_t, 32> bytes{};
  std::string hex;
};

PublicKey parse_public_key(const std::string& text) {
  std::vector<std::uint8_t> decoded;
  // 64 hex digits make the 32 bytes that key.bytes holds. The copy below has no bound of its own,
  // so the length must be tested before it.
  if (text.size() != 64 || !decode_hex(text, decoded)) {
    throw UsageError("--public-key needs the release key's public half: 64 hex digits, not: " +
                     text);
  }
  PublicKey key;
  std::copy(decoded.begin(), decoded.end(), key.bytes.begin());
  key.hex = to_lower_ascii(text);
  return key;
}

// Upper-case digits are refused rather than folded: the digest is later compared as text with the
// one computed from the fetched object.
bool is_lower_hex_digest(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Whole days, rounded down: 172799 seconds give "1 day", 86399 give "less than a day". Expects a
// value that is not negative, so check_freshness() turns the sign of a past expiry before calling.
std::string day_count(std::int64_t seconds) {
  const std::int64_t days = seconds / kDaySeconds;
  if (days == 0) return "less than a day";
  return std::to_string(days) + (days == 1 ? " day" : " days");
}

// Gives, for instance, "size 10 in the index, 12 in the manifest".
std::string describe_difference(const char* what, const std::string& in_index,
                                const std::string& in_manifest) {
  return std::string(what) + " " + in_index + " in the index, " + in_manifest + " in the manifest";
}

std::string yes_no(bool value) { return value ? "yes" : "no"; }

// One check of one tree, as a launcher that has never installed from it would go.
class TreeCheck {
 public:
  // Source, key and report are held by reference and must outlive the check; the channel is
  // copied.
  TreeCheck(const TreeSource& source, const PublicKey& key, VerifyReport& report,
            const std::string& channel)
      : source_(source), key_(key), report_(report), channel_(channel) {}

  // The order matters: accept_release() fills release_ and release_path_, which the later checks
  // read, and check_manifest() fills manifest_address_ for the messages of chunk_objects() and
  // add_delta_objects(). Only a release that is not accepted ends the run, so that one run reports
  // as many faults as it can.
  void run(const std::string& release_path) {
    report_.note("Checking " + source_.name() + " as a launcher's first install would, under "
                 "the release key " + key_.hex);
    if (!accept_release(release_path)) return;
    check_channel();
    check_freshness();
    check_changelog();
    const std::optional<std::vector<patch::FileEntry>> index = check_index();
    std::vector<ObjectToCheck> objects;
    std::size_t chunks = 0;
    {
      Json manifest;
      std::vector<patch::FileEntry> listed;
      // Without a readable manifest `objects` stays empty and there are no chunks or file deltas
      // to check, but the list deltas and launcher executables below are checked all the same.
      if (check_manifest(manifest, listed)) {
        if (index) compare_lists(*index, listed);
        objects = chunk_objects(manifest, listed);
        // Chunks must come first, then deltas, then launchers, since the summary derives its
        // counts from the list's size at each stage. With 100 chunks, 5 deltas and 2 executables
        // the sizes are 100, 105 and 107, and the last count is 107 - 100 - 5 = 2.
        chunks = objects.size();
        add_delta_objects(manifest, listed, objects);
      }
    }  // the chunk lists are copied out: the manifest's memory is the workers' now
    // Works from release_ alone, so it needs nothing of the manifest released above. It reports
    // its own warnings and adds nothing to `objects`.
    check_list_deltas();
    const std::size_t deltas = objects.size() - chunks;
    add_launcher_objects(objects);
    const ObjectTotals totals = check_objects(source_, objects, report_);
    report_.note("objects: " + counted(chunks, "chunk", "chunks") +
                 (deltas == 0 ? std::string() : ", " + counted(deltas, "delta", "deltas")) +
                 " and " +
                 counted(objects.size() - chunks - deltas, "launcher executable",
                         "launcher executables") +
                 ", " + std::to_string(totals.checked) + " as listed, " +
                 byte_amount(totals.fetched_bytes) + " read");
  }

 private:
  // The signature covers the exact bytes of a document, so pass them as fetched or decompressed,
  // never as parsed and written out again.
  bool signed_by_key(const std::string& bytes, const std::string& signature) const {
    return patch::verify_signature_hex_under(bytes.data(), bytes.size(), signature, key_.bytes);
  }

  // Reports why `fetched` is not there; true when it is. `kind` names what it is ("document"),
  // or nothing for an object whose address says it (release.json).
  bool obtained(const std::string& kind, const std::string& address, const Fetched& fetched) {
    const std::string name = kind.empty() ? address : kind + " " + address;
    switch (fetched.outcome) {
      case Fetched::Outcome::ok:
        return true;
      case Fetched::Outcome::missing:
        report_.fault("missing " + name);
        break;
      case Fetched::Outcome::refused:
        report_.fault(name + " refused: " + fetched.problem);
        break;
      case Fetched::Outcome::failed:
        report_.fault(name + " cannot be fetched: " + fetched.problem);
        break;
      // The caller gets false and goes no further with this object, but as a warning it leaves the
      // exit code alone.
      case Fetched::Outcome::outside_tree:
        report_.warning(name + " is outside the tree and not checked here (verify --url "
                        "checks it)");
        break;
    }
    return false;
  }

  // The bytes of the document at `address`, signed by `signature` or, when that is empty, by its
  // detached `address`.sig; nothing (after reporting why) when they are not there or not signed.
  std::optional<std::string> signed_document(const std::string& address,
                                             const std::string& signature) {
    Fetched document = source_.fetch(address, kDocumentRule);
    if (!obtained("document", address, document)) return std::nullopt;
    std::string signature_text = signature;
    // A signature carried in release.json is used in place of the detached one, whose object is
    // then not fetched at all; if it is absent from the tree, nothing here reports it.
    if (signature_text.empty()) {
      Fetched detached = source_.fetch(address + ".sig", kSignatureRule);
      if (!obtained("signature", address + ".sig", detached)) return std::nullopt;
      signature_text = std::move(detached.body);
    }
    if (!signed_by_key(document.body, signature_text)) {
      report_.fault("bad signature on document " + address + ": launchers stop with SECURITY ERROR");
      return std::nullopt;
    }
    return std::move(document.body);
  }

  // The decompressed bytes of the compressed document at `address`, which must decompress to
  // exactly `raw_size` bytes signed by `signature`.
  std::optional<std::string> compressed_document(const std::string& address,
                                                 const std::string& signature,
                                                 std::uint64_t raw_size, std::int32_t timeout_ms) {
    // The download limit follows from raw_size, so the caller must have bounded that first.
    // check_index() and check_manifest() both refuse zero and anything above the launcher's
    // maximum before they call.
    const FetchRule rule{timeout_ms, 1, patch::compressed_document_limit(raw_size)};
    const Fetched document = source_.fetch(address, rule);
    if (!obtained("document", address, document)) return std::nullopt;
    std::string text;
    // The signature is over the decompressed bytes, so decompression has to come before it is
    // checked. Demanding exactly raw_size bytes limits what a document not yet verified can unpack
    // to.
    if (!patch::zstd_decompress_exact(document.body, raw_size, text)) {
      report_.fault("document " + address + " does not decompress to the " +
                    std::to_string(raw_size) + " bytes release.json lists");
      return std::nullopt;
    }
    if (!signed_by_key(text, signature)) {
      report_.fault("bad signature on document " + address + ": launchers stop with SECURITY ERROR");
      return std::nullopt;
    }
    return text;
  }

  // The fallback is for a member that is absent or not a text. One present but empty is returned
  // as it is: a changelog_url of "" gives "", not "changelog.json".
  std::string text_member(const char* key, const char* fallback = "") const {
    const auto found = release_.find(key);
    if (found == release_.end() || !found->is_string()) return fallback;
    return found->get<std::string>();
  }

  // 0 stands for a member that is absent or not a number. check_index() and check_manifest() treat
  // 0 as no usable size, so the cases need not be told apart.
  std::uint64_t number_member(const char* key) const {
    const auto found = release_.find(key);
    if (found == release_.end() || !found->is_number()) return 0;
    return read_u64(release_, key);
  }

  bool accept_release(const std::string& path) {
    const Fetched bytes = source_.fetch(path, kDocumentRule);
    if (!obtained("", path, bytes)) return false;
    const Fetched signature = source_.fetch(path + ".sig", kSignatureRule);
    if (!obtained("signature", path + ".sig", signature)) return false;
    // Checked on the raw bytes before anything is parsed, so no member of an unsigned release
    // reaches the later checks.
    if (!signed_by_key(bytes.body, signature.body)) {
      report_.fault(path + " is not signed by the key " + key_.hex + ": launchers that carry it "
                    "stop with SECURITY ERROR. If it was, " + path + " and " + path +
                    ".sig come from different publishes (a cache serving one older than the "
                    "other, an upload half done)");
      return false;
    }
    std::string error;
    if (!patch::parse_service_json(bytes.body, path, release_, error)) {
      report_.fault(error);
      return false;
    }
    // From here on release_ is read by member name, which needs an object.
    if (!release_.is_object()) {
      report_.fault(path + " is not a JSON object: launchers stop at it");
      return false;
    }
    // Every member is looked at before the result is returned, so that one run names all those of
    // a wrong type. An absent member passes; text_member() and number_member() supply its fallback
    // later.
    bool readable = true;
    for (const char* key : kTextMembers) {
      if (release_.contains(key) && !release_[key].is_string()) {
        report_.fault(path + " member " + key + " is not a text: launchers stop at it");
        readable = false;
      }
    }
    for (const char* key : kNumberMembers) {
      if (release_.contains(key) && !release_[key].is_number()) {
        report_.fault(path + " member " + key + " is not a number: launchers stop at it");
        readable = false;
      }
    }
    release_path_ = path;
    return readable;
  }

  // Launchers set to the channel take only a release published for it.
  void check_channel() {
    // An empty text means the release is accepted. A refusal is reported as a fault, and the
    // remaining checks still run.
    const std::string refusal = patch::check_release_channel(release_, channel_, release_path_);
    if (!refusal.empty()) report_.fault("launchers refuse the release: " + refusal);
  }

  void check_freshness() {
    patch::ReleaseFreshness freshness;
    const std::string refusal = patch::read_release_freshness(release_, freshness);
    if (!refusal.empty()) {
      report_.fault("launchers refuse the release: " + refusal);
      return;
    }
    // Built up through the branches below and printed once, by whichever branch ends the method:
    // with the time left, with "never expires", or bare ahead of the fault for an expired release.
    std::string line = release_path_ + ": game version " + text_member("game_version");
    if (freshness.has_serial) {
      line += ", serial " + std::to_string(freshness.serial);
    } else {
      report_.warning(release_path_ + " carries no serial: a launcher that has accepted a release "
                      "with one refuses it");
    }
    if (!freshness.has_expiry) {
      report_.note(line + ", never expires");
      return;
    }
    const std::int64_t now = patch::release_clock_now();
    // Negative once the release has expired. An expiry 259200 seconds past gives "3 days ago"; one
    // that falls exactly now leaves 0, which is still a warning and not yet a fault.
    const std::int64_t left = freshness.expires - now;
    const std::string when = format_utc_minute(freshness.expires);
    if (left < 0) {
      // Launchers allow a tolerance after the expiry. An expired release is a fault either way;
      // this only decides whether the message says they refuse it already or gives the minute from
      // which they will.
      const bool refused_now = now > freshness.expires + patch::kExpiryToleranceSeconds;
      report_.note(line);
      report_.fault("release expired on " + when + " (" + day_count(-left) + " ago): launchers " +
                    (refused_now ? std::string("refuse it")
                                 : "refuse it from " +
                                       format_utc_minute(freshness.expires +
                                                         patch::kExpiryToleranceSeconds)) +
                    "; sign it anew with quor_publish resign");
      return;
    }
    report_.note(line + ", expires " + when + " (" + day_count(left) + " left)");
    // Strictly less: with exactly 604800 seconds left, seven days, there is no warning yet.
    if (left < kExpiryWarningSeconds) {
      report_.warning("release expires on " + when + " (" + day_count(left) +
                      " left): sign it anew with quor_publish resign before then");
    }
  }

  void check_changelog() {
    const std::string address = text_member("changelog_url", "changelog.json");
    // With no changelog_sig in the release the signature argument is empty, and signed_document()
    // reads the detached one next to the changelog instead.
    const std::optional<std::string> bytes = signed_document(address, text_member("changelog_sig"));
    if (!bytes) return;
    Json changelog;
    std::string error;
    // The content has only to parse; the parsed value is dropped.
    if (!patch::parse_service_json(*bytes, address, changelog, error)) {
      report_.fault(error);
      return;
    }
    report_.note("changelog " + address + ": signed");
  }

  // The verification list from the index, when the release offers one a launcher would read.
  std::optional<std::vector<patch::FileEntry>> check_index() {
    const std::string address = text_member("verify_zst_url");
    const std::string signature = text_member("verify_sig");
    const std::uint64_t raw_size = number_member("verify_raw_size");
    // An index that is not named is a warning, because launchers can work from the manifest. One
    // that is named but cannot be used, as below, is a fault in the release. In either case
    // nothing is returned, and run() skips the comparison with the manifest.
    if (address.empty()) {
      report_.warning(release_path_ + " names no verification index: launchers fetch the whole "
                      "manifest on every run");
      return std::nullopt;
    }
    // When signature and size are both missing, the message names only the signature.
    if (signature.empty() || raw_size == 0) {
      report_.fault(release_path_ + " names the verification index " + address + " without " +
                    (signature.empty() ? "its signature (verify_sig)" : "its size (verify_raw_size)") +
                    ": launchers pass over it");
      return std::nullopt;
    }
    // Tested before the fetch, since raw_size sets both the download limit and the size to
    // decompress to.
    if (raw_size > patch::kMaxVerifyIndexBytes) {
      report_.warning("verification index " + address + " is larger than launchers read (" +
                      std::to_string(patch::kMaxVerifyIndexBytes) +
                      " bytes): they fetch the whole manifest on every run");
      return std::nullopt;
    }
    const std::optional<std::string> text =
        compressed_document(address, signature, raw_size, kIndexTimeoutMs);
    // compressed_document() has already reported the reason.
    if (!text) return std::nullopt;
    std::vector<patch::FileEntry> entries;
    std::uint64_t total = 0;
    std::string error;
    if (!patch::parse_verify_index(*text, "", entries, total, error)) {
      report_.fault("verification index " + address + ": " + error);
      return std::nullopt;
    }
    report_.note("verification index " + address + ": signed, " +
                 counted(entries.size(), "file", "files"));
    return entries;
  }

  // The manifest in both forms; the one read further is the compressed one, as launchers read it.
  bool check_manifest(Json& manifest, std::vector<patch::FileEntry>& listed) {
    const std::string plain_address = text_member("manifest_url", "manifest.json");
    const std::string compressed_address = text_member("manifest_zst_url");
    const std::string signature = text_member("manifest_sig");
    const std::uint64_t raw_size = number_member("manifest_raw_size");
    // The plain form is fetched even when a compressed one is offered, so that both are checked.
    // One manifest_sig serves both, as it covers the decompressed bytes; when it is empty, the
    // plain form falls back on its detached signature.
    std::optional<std::string> text = signed_document(plain_address, signature);
    std::string address = plain_address;
    // Names the forms that passed, for the note at the end: both addresses joined by " and ", or
    // the single one that held.
    std::string forms = text ? plain_address : "";
    if (compressed_address.empty()) {
      report_.warning(release_path_ + " names no compressed manifest: launchers download the "
                      "plain one");
    } else if (raw_size < 1 || raw_size > patch::kMaxManifestBytes) {
      // A manifest_raw_size that is absent also arrives here, as 0.
      report_.fault(release_path_ + " gives manifest_raw_size " + std::to_string(raw_size) +
                    ", not 1 to " + std::to_string(patch::kMaxManifestBytes) +
                    ": launchers pass over " + compressed_address);
    } else if (signature.empty()) {
      report_.fault(release_path_ + " gives no manifest_sig: launchers refuse " +
                    compressed_address + " with SECURITY ERROR");
    } else {
      std::optional<std::string> decompressed = compressed_document(
          compressed_address, signature, raw_size, kCompressedManifestTimeoutMs);
      if (decompressed) {
        // The compressed form takes the place of the plain text. When it fails, the plain text
        // obtained above stays in `text` and is read further, so the chunks are still checked
        // although the failure has been reported.
        text = std::move(decompressed);
        address = compressed_address;
        forms += (forms.empty() ? "" : " and ") + compressed_address;
      }
    }
    // Neither form could be obtained and verified; what went wrong with each has been reported
    // above.
    if (!text) return false;
    std::string error;
    if (!patch::parse_service_json(*text, address, manifest, error)) {
      report_.fault(error);
      return false;
    }
    // The text may be as long as kMaxManifestBytes and is not needed once parsed, so it is freed
    // before the file entries are built.
    text.reset();
    std::uint64_t total = 0;
    if (!patch::manifest_file_entries(manifest, "", listed, total, error)) {
      report_.fault("manifest " + address + ": " + error);
      return false;
    }
    // Set only on success; chunk_objects() and add_delta_objects(), which name it in their
    // messages, run only after that.
    manifest_address_ = address;
    report_.note("manifest " + forms + ": signed, " + counted(listed.size(), "file", "files") +
                 ", " + byte_amount(total));
    return true;
  }

  // The lists as deltas for launchers on older releases. A first install reads none, and a
  // launcher whose delta is missing, damaged or made against other bytes fetches the whole list
  // instead: a warning, for what it costs players. Each delta whose older list the tree still
  // keeps is applied to it, and must give the release's list exactly.
  void check_list_deltas() {
    DeltaTotals totals;
    for (const patch::ListDocument* list : {&patch::kManifestList, &patch::kIndexList}) {
      const auto found = release_.find(list->deltas_member);
      if (found == release_.end()) continue;
      const std::uint64_t raw_size = number_member(list->size_member);
      const std::vector<patch::DocumentDelta> deltas =
          patch::offered_deltas(release_, list->deltas_member, raw_size);
      // A member that is not an array counts as one element. For an array of three of which two
      // are usable deltas, the warning says "1 of 3". The subtraction is unsigned, so it needs
      // `deltas` to hold no more than `elements`.
      const std::size_t elements = found->is_array() ? found->size() : 1;
      if (deltas.size() != elements) {
        report_.warning(std::to_string(elements - deltas.size()) + " of " +
                        std::to_string(elements) + " element(s) of " + list->deltas_member +
                        " in " + release_path_ + " are not deltas launchers read; they pass over "
                        "them");
      }
      for (const patch::DocumentDelta& delta : deltas) {
        ++totals.offered;
        check_list_delta(*list, delta, raw_size, totals);
      }
    }
    if (totals.offered > 0) {
      report_.note("list deltas: " + std::to_string(totals.as_listed) + " of " +
                   std::to_string(totals.offered) + " as listed, " +
                   std::to_string(totals.applied) + " applied to the older lists the tree keeps");
    }
  }

  // Each count takes in part of the one before it. A delta that matches its listing but whose
  // older list is gone counts as offered and as listed, not as applied, and brings no warning.
  struct DeltaTotals {
    std::size_t offered = 0;
    std::size_t as_listed = 0;
    std::size_t applied = 0;
  };

  void check_list_delta(const patch::ListDocument& list, const patch::DocumentDelta& delta,
                        std::uint64_t raw_size, DeltaTotals& totals) {
    // The listed size is also the download limit. The size and digest are compared again below,
    // since an object within the limit can still be shorter or hold other bytes.
    const Fetched fetched = source_.fetch(delta.url, FetchRule{12000, 1, delta.size});
    std::string problem;
    if (fetched.outcome == Fetched::Outcome::outside_tree) {
      problem = "is outside the tree and not checked here (verify --url checks it)";
    } else if (fetched.outcome == Fetched::Outcome::missing) {
      problem = "is missing";
    } else if (!fetched.ok()) {
      problem = "cannot be had (" + fetched.problem + ")";
    } else if (fetched.body.size() != delta.size || sha256_hex(fetched.body) != delta.sha256) {
      problem = "is not the object " + std::string(list.deltas_member) + " lists";
    }
    if (!problem.empty()) {
      report_.warning("delta " + delta.url + " " + problem +
                      ": launchers on an older release fetch the whole list instead");
      return;
    }
    ++totals.as_listed;
    const std::optional<std::string> older = older_list(list, delta.from);
    if (!older) return;  // that release's documents are gone: no launcher is offered more
    std::string result;
    // No digest of the full list is needed to judge the result: the release's own signature over
    // that list must hold for the rebuilt bytes. A delta made against other bytes, or leading to
    // another list, fails here.
    if (!patch::zstd_decompress_against(fetched.body, *older, raw_size, result) ||
        !signed_by_key(result, text_member(list.signature_member))) {
      report_.warning("delta " + delta.url + " does not give the release's " +
                      (list.kind == patch::ListKind::manifest ? "manifest" : "verification index") +
                      " from the list it is from: launchers on that release fetch the whole list "
                      "instead");
      return;
    }
    ++totals.applied;
  }

  // The plain list whose digest is `from`, where the tree still keeps it under the name the
  // publisher gives it (the digest's first 16 hex digits, see document_path()).
  std::optional<std::string> older_list(const patch::ListDocument& list, const std::string& from) {
    const bool manifest = list.kind == patch::ListKind::manifest;
    // A digest that starts with 0123456789abcdef gives docs/manifest-0123456789abcdef.json or
    // docs/verify_index-0123456789abcdef.tsv.zst. The manifest is looked for in its plain form,
    // the index in its compressed one, hence the two ways to get the text below.
    const std::string address = std::string("docs/") + (manifest ? "manifest-" : "verify_index-") +
                                from.substr(0, 16) + (manifest ? ".json" : ".tsv.zst");
    Fetched fetched = source_.fetch(
        address, FetchRule{12000, 1, patch::compressed_document_limit(list.max_raw_size)});
    // Not reported, whatever the outcome: an older list may be gone from the tree, and the caller
    // then leaves the delta untried.
    if (!fetched.ok()) return std::nullopt;
    std::string text;
    if (manifest) {
      text = std::move(fetched.body);
    } else if (!decompress_whole(fetched.body, list.max_raw_size, text)) {
      return std::nullopt;
    }
    // The name holds only 16 of the digest's 64 digits, and no signature is checked on this list,
    // so the whole digest decides whether these are the bytes the delta was made from.
    if (sha256_hex(text) != from) return std::nullopt;
    return text;
  }

  // A compressed list of the size its frame announces, at most `limit` bytes.
  static bool decompress_whole(const std::string& compressed, std::uint64_t limit,
                               std::string& text) {
    // The current release does not list the size of an older index, so it is taken from the
    // frame's header. That is unverified input, so the limit must be tested before any memory is
    // spent on decompressing.
    const unsigned long long size =
        ZSTD_getFrameContentSize(compressed.data(), compressed.size());
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size < 1 ||
        size > limit) {
      return false;
    }
    return patch::zstd_decompress_exact(compressed, size, text);
  }

  // A launcher checks files by the index and rebuilds them from the manifest's chunks: a file
  // the two describe differently is rebuilt, and found damaged, on every run.
  void compare_lists(const std::vector<patch::FileEntry>& index,
                     const std::vector<patch::FileEntry>& manifest) {
    // The map points into `manifest`, which must not change while it is in use. For a path listed
    // twice, emplace keeps the first entry.
    std::unordered_map<std::string, const patch::FileEntry*> in_manifest;
    for (const patch::FileEntry& entry : manifest) in_manifest.emplace(entry.path, &entry);
    std::uint64_t disagreements = 0;
    // Counts differences, not files: one whose size and digest both differ counts twice. Only
    // whether the count is zero matters at the end.
    const auto disagree = [&](const std::string& path, const std::string& how) {
      ++disagreements;
      report_.fault("verification index and manifest disagree on " + path + ": " + how);
    };
    for (const patch::FileEntry& entry : index) {
      const auto found = in_manifest.find(entry.path);
      if (found == in_manifest.end()) {
        disagree(entry.path, "listed in the index only");
        continue;
      }
      const patch::FileEntry& other = *found->second;
      // Matched entries leave the map, so what remains after the loop is listed in the manifest
      // only. `other` stays valid, because it refers to the vector's element and not to the map's.
      in_manifest.erase(found);
      if (entry.size != other.size) {
        disagree(entry.path, describe_difference("size", std::to_string(entry.size),
                                                 std::to_string(other.size)));
      }
      if (entry.sha256 != other.sha256) {
        disagree(entry.path, describe_difference("digest", entry.sha256, other.sha256));
      }
      if (entry.v != other.v) disagree(entry.path, describe_difference("version", entry.v, other.v));
      if (entry.critical != other.critical) {
        disagree(entry.path, describe_difference("critical", yes_no(entry.critical),
                                                 yes_no(other.critical)));
      }
      if (entry.player_file != other.player_file) {
        disagree(entry.path, describe_difference("player's file", yes_no(entry.player_file),
                                                 yes_no(other.player_file)));
      }
    }
    // Goes through the vector rather than what is left in the map, so that the faults come in the
    // manifest's order; the map has none.
    for (const patch::FileEntry& entry : manifest) {
      if (in_manifest.count(entry.path) > 0) disagree(entry.path, "listed in the manifest only");
    }
    if (disagreements == 0) report_.note("verification index and manifest list the same files");
  }

  // Every distinct chunk of the manifest once, in the order of first use; a later record under
  // the same digest stands for it, as in a launcher's repair plan.
  std::vector<ObjectToCheck> chunk_objects(const Json& manifest,
                                           const std::vector<patch::FileEntry>& listed) {
    std::vector<ObjectToCheck> objects;
    std::unordered_map<std::string, std::size_t> by_digest;
    // files[i] and listed[i] are taken to be the same file here and in add_delta_objects(), which
    // needs `listed` to hold one entry for each element of "files", in the same order.
    const Json& files = manifest.at("files");
    for (std::size_t i = 0; i < listed.size(); ++i) {
      std::vector<patch::ChunkRef> chunks;
      std::string failure;
      // Caught for each file, so that one with an unreadable chunk list is reported and left out
      // while the chunks of the others are still checked.
      try {
        failure = patch::read_file_chunks(files[i], listed[i].path, listed[i].size, chunks);
      } catch (const Json::exception& e) {
        failure = "chunk list of " + listed[i].path + " is unreadable: " + e.what();
      }
      if (!failure.empty()) {
        report_.fault("manifest " + manifest_address_ + ": " + failure);
        continue;
      }
      for (patch::ChunkRef& chunk : chunks) {
        // The index is taken before the list grows, so it is that of the slot added next. For
        // digests A, B, A the first two get slots 0 and 1; the third finds slot 0 and overwrites
        // it with its own address and rule, and the list stays at two.
        const auto placed = by_digest.emplace(chunk.sha256, objects.size());
        if (placed.second) objects.emplace_back();
        ObjectToCheck& object = objects[placed.first->second];
        object.label = "chunk";
        object.address = chunk.url;
        object.rule = chunk_fetch_rule(chunk);
        // Must come last: the address and the fetch rule above are read from `chunk` before it is
        // moved away.
        object.chunk = std::move(chunk);
      }
    }
    return objects;
  }

  // The delta each file offers from the previous release: not needed for a first install, but a
  // launcher of that release fetches it, and one missing or damaged costs it a fallback to
  // chunks. A member launchers cannot use is passed over by them: a warning.
  void add_delta_objects(const Json& manifest, const std::vector<patch::FileEntry>& listed,
                         std::vector<ObjectToCheck>& objects) {
    const Json& files = manifest.at("files");
    for (std::size_t i = 0; i < listed.size(); ++i) {
      // A file without a delta is ordinary and brings no message.
      if (!files[i].is_object() || !files[i].contains("delta")) continue;
      const std::optional<patch::FileDelta> delta = patch::read_file_delta(files[i], listed[i].size);
      if (!delta) {
        report_.warning("manifest " + manifest_address_ + " offers a delta for " + listed[i].path +
                        " that launchers pass over (members of other types or out of bounds)");
        continue;
      }
      ObjectToCheck object;
      // Sends it down the whole-object path of check_objects(): the digest of the bytes as
      // fetched, without unpacking them as a chunk.
      object.is_chunk = false;
      object.label = "delta";
      object.address = delta->url;
      object.sha256 = delta->sha256;
      // The size of the file the delta rebuilds, not of the delta itself, which is the fetch limit
      // below. A value other than 0 also turns on the test that the object is one zstd frame of
      // that size.
      object.delta_file_size = listed[i].size;
      object.rule = FetchRule{kDeltaTimeoutMs, 2, delta->size};
      objects.push_back(std::move(object));
    }
  }

  void add_launcher_objects(std::vector<ObjectToCheck>& objects) {
    for (const LauncherEdition& edition : kLauncherEditions) {
      const std::string suffix = edition.member_suffix;
      const std::string url_member = "launcher_url" + suffix;
      const std::string digest_member = "launcher_sha256" + suffix;
      const std::string url = text_member(url_member.c_str());
      const std::string digest = text_member(digest_member.c_str());
      // With both members absent or empty the release does not offer this edition, which is no
      // fault.
      if (url.empty() && digest.empty()) continue;
      if (url.empty()) {
        report_.fault(release_path_ + " gives " + digest_member + " without " + url_member +
                      ": launchers never fetch the " + edition.label);
        continue;
      }
      if (!patch::is_absolute_url(url)) {
        report_.fault(release_path_ + " gives " + url_member + " " + url +
                      ", not an http:// or https:// address: launchers cannot fetch it");
        continue;
      }
      // An address without any digest ends here too, with an empty text in the message.
      if (!is_lower_hex_digest(digest)) {
        report_.fault(release_path_ + " gives " + digest_member + " \"" + digest +
                      "\", not 64 lower-case hex digits: launchers never take the " +
                      edition.label);
        continue;
      }
      ObjectToCheck object;
      object.is_chunk = false;
      object.label = edition.label;
      object.sha256 = digest;
      object.rule = kLauncherRule;
      object.address = url;
      if (source_.offline()) {
        // The copy the build put into the tree, which the release's address serves once the
        // tree is uploaded; an operator may keep it elsewhere, which only the address tells. A
        // channel's copy lies in the channel's folder.
        const std::string place =
            (channel_.empty() ? std::string() : "channels/" + channel_ + "/") + edition.tree_path;
        // For the Windows edition this is launcher/Quor_Launcher.exe, and with a channel named
        // "beta" channels/beta/launcher/Quor_Launcher.exe.
        object.address = place;
        // Softens only the case of a missing copy. One that is in the tree but differs from the
        // release's digest is still a fault.
        object.missing_warning = std::string(edition.label) + " is not in the tree at " +
                                 place + ": " + url +
                                 " is not checked here (verify --url checks it)";
      }
      objects.push_back(std::move(object));
    }
  }

  const TreeSource& source_;
  const PublicKey& key_;
  VerifyReport& report_;
  // Filled by accept_release() once the signature has held, and only read after that.
  Json release_;
  // Empty for a tree checked without a channel.
  std::string channel_;
  std::string release_path_ = "release.json";
  std::string manifest_address_;
};

}  // namespace

std::string release_address(const VerifyOptions& options) {
  return patch::release_address(options.channel);
}

// Wrong options throw UsageError before anything is fetched; the return value tells only of the
// tree, 0 without faults and 1 with any.
int verify_service_tree(const VerifyOptions& options, std::ostream& out, std::ostream& err) {
  // True when both are given and when neither is: exactly one must be.
  if (options.tree.empty() == options.url.empty()) {
    throw UsageError("verify needs one of --tree <service-dir> and --url <base-url>");
  }
  if (!options.url.empty() && !patch::is_absolute_url(options.url)) {
    throw UsageError("--url must start with http:// or https://: " + options.url);
  }
  if (options.public_key.empty()) throw UsageError("missing --public-key");
  const PublicKey key = parse_public_key(options.public_key);
  const std::unique_ptr<TreeSource> source =
      options.tree.empty() ? open_http_source(options.url) : open_folder_source(options.tree);
  // Report lines go to `out` and the progress line to `err`, so a report sent to a file holds no
  // progress text.
  VerifyReport report(out, options.progress_line ? &err : nullptr);
  TreeCheck(*source, key, report, options.channel).run(release_address(options));
  // Complete by now: check_objects() passes on what its workers found before it returns. Warnings
  // are counted in the summary but do not change the verdict.
  const bool installable = report.faults() == 0;
  report.note("verify: " + counted(report.faults(), "fault", "faults") + ", " +
              counted(report.warnings(), "warning", "warnings") + ": a launcher " +
              (installable ? "can" : "cannot") + " install from " + source->name());
  return installable ? 0 : 1;
}

}  // namespace quor::publish
