// `quor_publish resign`: a release stays fresh without being rebuilt. The release.json the tree
// serves is signed again with the next serial and a new expiry; the documents and chunks it names
// are untouched, and so are launchers that are still fetching them.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/json.h"
#include "patch/release/release_channel.h"
#include "publish.h"
#include "release_freshness.h"
#include "release_history.h"
#include "signing_key.h"
#include "tree_channels.h"
#include "tree_io.h"
#include "tree_key.h"
#include "tree_lock.h"

namespace quor::publish {
namespace {

std::string served_file(const std::string& path) {
  std::string bytes;
  if (!read_file_if_present(path, kMaxReleaseBytes, bytes)) {
    throw PublishError("no release to re-sign: " + path + " is missing");
  }
  return bytes;
}

// The record of releases with the re-signed release in the place of the one it replaces (the
// same documents), or in front when the record did not have it.
std::vector<ReleaseRecord> history_after(const std::string& out_dir, const std::string& old_bytes,
                                         const std::string& new_bytes) {
  std::vector<ReleaseRecord> history = read_history(out_dir);
  const ReleaseRecord old_record = record_of(old_bytes);
  const ReleaseRecord new_record = record_of(new_bytes);
  const auto replaced =
      std::find_if(history.begin(), history.end(), [&](const ReleaseRecord& record) {
        return record.release_sha256 == old_record.release_sha256;
      });
  if (replaced != history.end()) {
    // The same documents, served since the release it re-signs was.
    const std::string served_since = replaced->served_since;
    *replaced = new_record;
    replaced->served_since = served_since;
  } else {
    history.insert(history.begin(), new_record);
  }
  return history;
}

// Never a release someone else signed, or one changed since it was signed: re-signing would vouch
// for it. Another key's release is named with both keys. Before the lock is taken (creating the
// lock file would be a write into a tree that is refused), a refusal where the lock file is there
// already is left to the check under it: a publish may be switching the two files.
void check_resign_key(const ResignOptions& options, const std::string& folder,
                      const SigningKey& key, bool definitive, std::ostream& err) {
  const std::string release_path = folder + "/release.json";
  try {
    const ServedKey served = served_key(folder, key);
    if (served.signed_by_this) return;
    if (served.named != key.public_hex()) {
      check_tree_key(folder, key, options.key_file, false,
                     "Re-sign it with the tree's key; a change of the realm's key is a build "
                     "with --new-key.",
                     err);
    }
    throw PublishError(release_path + " is not signed by this key (its .sig does not match): "
                       "publish it anew with build");
  } catch (const PublishError&) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path lock = fs::path(options.out_dir) / kTreeLockName;
    if (definitive || !fs::is_regular_file(fs::symlink_status(lock, ec))) throw;
  }
}

// A channel's release says which channel it is; re-signing one found in another channel's place
// would vouch for a release that every launcher there refuses.
void check_resign_channel(const Json& release, const std::string& channel,
                          const std::string& release_path) {
  const std::string named = patch::release_channel_of(release);
  const std::string wanted = channel.empty() ? patch::kLiveChannel : channel;
  if (named == wanted) return;
  throw PublishError(release_path + " is not a release of the channel " + wanted + " (it names " +
                     (named.empty() ? std::string("no valid channel") : "the channel " + named) +
                     "): launchers there refuse it; publish the channel anew with build");
}

}  // namespace

void resign_service_tree(const ResignOptions& options, std::ostream& out, std::ostream& err) {
  if (options.key_file.empty()) throw UsageError("missing --key");
  if (options.out_dir.empty()) throw UsageError("missing --out");
  if (options.expires_in_days &&
      (*options.expires_in_days < 1 || *options.expires_in_days > kMaxExpiresInDays)) {
    throw UsageError("--expires-in must be 1 to " + std::to_string(kMaxExpiresInDays) +
                     " days, or never");
  }
  const SigningKey key = SigningKey::load(options.key_file);
  // A channel's release and record lie in its folder; the lock is the tree's.
  const std::string folder = release_place(options.out_dir, options.channel).folder;
  const std::string release_path = folder + "/release.json";
  // A tree that is not there is not made for its lock.
  served_file(release_path);
  check_resign_key(options, folder, key, false, err);
  // From the read of the served release to the last write: one publish at a time.
  const TreeLock lock(options.out_dir, options.lock_wait, err);
  const std::string old_bytes = served_file(release_path);
  served_file(release_path + ".sig");
  check_resign_key(options, folder, key, true, err);
  if (!key.signed_by_this(old_bytes, served_file(release_path + ".sig"))) {
    throw PublishError(release_path + " is not signed by this key (its .sig does not match): "
                       "publish it anew with build");
  }
  Json release;
  std::string error;
  if (!parse_json(old_bytes, release, error) || !release.is_object()) {
    throw PublishError(release_path + " is not a JSON object");
  }
  check_resign_channel(release, options.channel, release_path);
  const std::uint64_t serial = next_serial(releases_in_tree(folder, err), {});
  stamp_freshness(release, serial, options.expires_in_days);
  if (!options.expires_in_days) release.erase("expires");
  name_signing_key(release, key);
  const std::string new_bytes = release.dump(2) + "\n";
  const std::vector<ReleaseRecord> history = history_after(folder, old_bytes, new_bytes);
  // The same switch as a build: the signature first, then the descriptor it covers.
  write_if_changed(release_path + ".sig", key.sign_hex(new_bytes) + "\n");
  write_if_changed(release_path, new_bytes);
  write_if_changed(folder + "/" + kHistoryPath, history_json(history));
  flush_tree(options.out_dir);
  out << "Re-signed game version " << release.value("game_version", std::string()) << " in "
      << place_name(release_place(options.out_dir, options.channel)) << " as serial " << serial
      << ", "
      << (options.expires_in_days ? "expiring " + release.at("expires").get<std::string>()
                                  : std::string("never expiring"))
      << "\n";
}

}  // namespace quor::publish
