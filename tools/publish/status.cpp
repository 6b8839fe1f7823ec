// `quor_publish status`: what a tree serves, for the operator and for a monitoring job. The exit
// code says whether players can go on installing from it: 1 for a release that has expired, will
// within the warning period, is not signed, or is not there; 0 otherwise. It only reads, and takes
// no lock: a watch must not wait for a build.
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <thread>

#include "common/json.h"
#include "common/text.h"
#include "common/utc_time.h"
#include "patch/release/release_channel.h"
#include "publish.h"
#include "release_history.h"
#include "tree_channels.h"
#include "signing_key.h"
#include "tree_io.h"
#include "tree_key.h"

namespace quor::publish {
namespace {

constexpr std::uint64_t kMaxSignatureBytes = 65536;
constexpr std::int64_t kDay = 86400;
// A build or resign replaces the signature and then the release, each in one rename: a reading
// between the two sees them mismatched for an instant. Read again before calling it unsigned.
constexpr int kReadings = 5;
constexpr auto kBetweenReadings = std::chrono::milliseconds(200);

struct ServedRelease {
  std::string bytes;
  std::string signature;  // empty when release.json.sig is missing
  Json document;
};

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool read_served(const std::string& tree, ServedRelease& served) {
  const std::string path = tree + "/release.json";
  if (!read_file_if_present(path, kMaxReleaseBytes, served.bytes)) return false;
  if (!read_file_if_present(path + ".sig", kMaxSignatureBytes, served.signature)) {
    served.signature.clear();
  }
  return true;
}

std::string string_member(const Json& release, const char* name) {
  const auto member = release.find(name);
  return member != release.end() && member->is_string() ? member->get<std::string>() : "";
}

std::string days(std::int64_t seconds) {
  const std::int64_t whole = seconds / kDay;
  return std::to_string(whole) + (whole == 1 ? " day" : " days");
}

// The last write of release.json: the last build or resign of the tree.
std::optional<std::int64_t> written_at(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec);
}

// The key the signature is checked under, and whether it holds; a reading is taken again while
// the signature does not match, in case a publish was switching the two files.
struct SignatureCheck {
  std::string key;  // empty: none known
  bool valid = false;
};

SignatureCheck check_signature(const std::string& tree, const StatusOptions& options,
                               ServedRelease& served) {
  SignatureCheck check;
  for (int reading = 0; reading < kReadings; ++reading) {
    if (reading > 0) {
      std::this_thread::sleep_for(kBetweenReadings);
      if (!read_served(tree, served)) return check;
    }
    Json document;
    std::string error;
    const bool parsed = parse_json(served.bytes, document, error) && document.is_object();
    served.document = parsed ? document : Json();
    check.key = options.public_key_hex.empty()
                    ? (parsed ? to_lower_ascii(string_member(document, kSigningKeyMember)) : "")
                    : to_lower_ascii(options.public_key_hex);
    if (!is_public_key_hex(check.key)) check.key.clear();
    if (check.key.empty()) return check;
    check.valid = signed_by_public_key(served.bytes, served.signature, check.key);
    if (check.valid) return check;
  }
  return check;
}

}  // namespace

int service_tree_status(const StatusOptions& options, std::ostream& out, std::ostream& err) {
  if (options.out_dir.empty()) throw UsageError("missing --out");
  if (!options.public_key_hex.empty() && !is_public_key_hex(options.public_key_hex)) {
    throw UsageError("--public-key needs 64 hex digits, as keygen prints it: " +
                     options.public_key_hex);
  }
  // A channel's release is read from its folder; the tree is named as given.
  const std::string tree = release_place(options.out_dir, options.channel).folder;
  const std::string path = tree + "/release.json";
  ServedRelease served;
  if (!read_served(tree, served)) {
    err << "quor_publish: " << tree << " serves no release: " << path << " is missing\n";
    out << "Status:       NO RELEASE\n";
    return 1;
  }
  const SignatureCheck signature = check_signature(tree, options, served);
  if (!served.document.is_object()) {
    err << "quor_publish: " << path << " is not a JSON object\n";
    out << "Status:       UNREADABLE\n";
    return 1;
  }
  const Json& release = served.document;
  const auto serial = release.find("serial");
  out << "Tree:         " << options.out_dir << "\n";
  if (!options.channel.empty()) out << "Channel:      " << options.channel << "\n";
  out << "Game version: " << string_member(release, "game_version") << "\n"
      << "Serial:       "
      << (serial != release.end() && serial->is_number_unsigned()
              ? std::to_string(serial->get<std::uint64_t>())
              : std::string("none"))
      << "\n";
  const std::string named = string_member(release, kSigningKeyMember);
  if (signature.key.empty()) {
    out << "Signed by:    unknown: the release names no key (--public-key checks it under one)\n";
  } else {
    out << "Signed by:    " << signature.key
        << (signature.valid ? " (signature valid)" : " (SIGNATURE DOES NOT MATCH)") << "\n";
  }
  if (!options.public_key_hex.empty() && !named.empty() && to_lower_ascii(named) != signature.key) {
    out << "Names key:    " << named << "\n";
  }
  if (const auto written = written_at(path)) {
    out << "Last publish: " << format_utc_minute(*written)
        << " (release.json written by the last build or resign)\n";
  }
  const std::string notice = string_member(release, "urgent_notice");
  if (!notice.empty()) out << "Notice:       " << notice << "\n";

  const std::int64_t now = unix_now();
  std::int64_t expires = 0;
  const bool has_expiry = release.contains("expires");
  const bool expiry_read = has_expiry && release.at("expires").is_string() &&
                           parse_rfc3339(release.at("expires").get<std::string>(), expires);
  if (!has_expiry) {
    out << "Expires:      never\n";
  } else if (!expiry_read) {
    out << "Expires:      unreadable (" << release.at("expires").dump() << ")\n";
  } else if (expires > now) {
    out << "Expires:      " << format_utc_minute(expires) << ", " << days(expires - now)
        << " left\n";
  } else {
    out << "Expires:      " << format_utc_minute(expires) << ", " << days(now - expires)
        << " ago\n";
  }

  const auto warn = static_cast<std::int64_t>(options.warn_days) * kDay;
  if (!signature.valid) {
    out << "Status:       NOT SIGNED: "
        << (signature.key.empty() ? "its signature cannot be checked without a key"
                                  : "release.json.sig is missing or does not match it")
        << "; launchers refuse it with SECURITY ERROR\n";
    return 1;
  }
  const std::string channel_refusal =
      patch::check_release_channel(release, options.channel,
                                   patch::release_address(options.channel));
  if (!channel_refusal.empty()) {
    out << "Status:       WRONG CHANNEL: launchers refuse it: " << channel_refusal << "\n";
    return 1;
  }
  if (has_expiry && !expiry_read) {
    out << "Status:       UNREADABLE EXPIRY: launchers refuse the release\n";
    return 1;
  }
  if (expiry_read && expires <= now) {
    out << "Status:       EXPIRED: launchers refuse it a day after its expiry; quor_publish "
           "resign signs it again\n";
    return 1;
  }
  if (expiry_read && expires - now <= warn) {
    out << "Status:       EXPIRES SOON: within " << options.warn_days
        << " days (--warn-days); quor_publish resign signs it again\n";
    return 1;
  }
  out << "Status:       OK\n";
  return 0;
}

}  // namespace quor::publish
