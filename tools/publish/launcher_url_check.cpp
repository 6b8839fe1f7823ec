/*
 * Compares what each published launcher's address will serve with the launcher's own bytes, and
 * throws at the first mismatch. An address is first mapped to a place in the tree. If it has one,
 * the check is local, against the bytes about to be published or the file already on disk;
 * otherwise the address is fetched. It has to run before the build writes, since the bytes in
 * memory stand in for files not yet there.
 */
#include "launcher_url_check.h"

#include <optional>

#include "client_paths.h"
#include "common/text.h"
#include "digest.h"
#include "patch/transfer/transfer.h"
#include "publish.h"
#include "tree_io.h"

namespace quor::publish {
namespace {

// As a launcher downloads a new launcher: three attempts of 20 s.
constexpr std::int32_t kTimeoutMs = 20000;
constexpr std::int32_t kRetries = 2;
// 1 GiB, the bound for reading a file back from the tree; a fetch is bounded by the launcher's own
// size instead.
constexpr std::uint64_t kMaxLauncherBytes = 1073741824;

const char* const kNothingWritten =
    " Nothing was written; --skip-url-check publishes without this check (for a publish "
    "without a network).";

std::string describe(const std::string& bytes) {
  return std::to_string(bytes.size()) + " bytes, SHA-256 " + sha256_hex(bytes);
}

// The tree path an address names, when it points into the tree.
std::optional<std::string> tree_place(const std::string& url,
                                      const std::vector<std::string>& mirrors,
                                      const std::vector<PublishedLauncher>& launchers) {
  // A query or fragment doesn't change which file is named, and would defeat the suffix matches
  // below. With neither present, npos keeps the whole address.
  const std::string address = url.substr(0, url.find_first_of("?#"));
  for (const std::string& mirror : mirrors) {
    const std::string base = strip_trailing_slashes(mirror) + "/";
    if (starts_with(address, base)) {
      const std::string rest = address.substr(base.size());
      // Extra slashes after the base are dropped, so "/launcher/x" becomes "launcher/x". If
      // nothing but slashes is left, npos is capped to the size and the place is empty.
      return rest.substr(std::min(rest.find_first_not_of('/'), rest.size()));
    }
  }
  // The places this build writes first: a channel's launchers lie below the channel's folder.
  for (const PublishedLauncher& launcher : launchers) {
    if (ends_with(address, "/" + launcher.tree_path)) return launcher.tree_path;
  }
  // These come last because a channel's place such as beta/launcher/Quor_Launcher.exe also ends in
  // /launcher/Quor_Launcher.exe: matched here first, it would be compared with the top folder's
  // file.
  for (const char* place : {kLinuxLauncherTreePath, kWindowsLauncherTreePath}) {
    if (ends_with(address, std::string("/") + place)) return std::string(place);
  }
  return std::nullopt;
}

// What the tree holds at `place` once the build is done.
std::optional<std::string> held_after_build(const std::string& place,
                                            const std::vector<PublishedLauncher>& launchers,
                                            const std::string& out_dir) {
  // Bytes being published win over the disk, where the previous launcher may still lie at the same
  // place.
  for (const PublishedLauncher& launcher : launchers) {
    if (launcher.tree_path == place) return *launcher.bytes;
  }
  std::string bytes;
  // The place may come straight from an address, so it is joined to the output folder only once
  // the path rules accept it. A rejected place counts as holding no file.
  if (!path_rejection_reason(place).empty() ||
      !read_file_if_present(out_dir + "/" + place, kMaxLauncherBytes, bytes)) {
    return std::nullopt;
  }
  return bytes;
}

void check_in_tree(const PublishedLauncher& launcher, const std::string& place,
                   const std::vector<PublishedLauncher>& launchers, const std::string& out_dir) {
  const std::optional<std::string> held = held_after_build(place, launchers, out_dir);
  if (held && *held == *launcher.bytes) return;
  const std::string what =
      held ? "another file (" + describe(*held) + ")" : std::string("no file");
  throw PublishError(launcher.option + " " + launcher.url + " points into the tree at " + place +
                     ", where the tree will hold " + what + ", not the launcher being published (" +
                     describe(*launcher.bytes) +
                     "): launchers would try it three times a run and never update. The build "
                     "puts this launcher at " + launcher.tree_path + "." + kNothingWritten);
}

void check_elsewhere(const PublishedLauncher& launcher, patch::TransferSession* session) {
  // One byte above the launcher's size is enough to tell a longer file apart without downloading
  // all of it.
  const patch::TransferResult fetched =
      patch::transfer_get_with_retry(session, launcher.url, kTimeoutMs, kRetries, {}, nullptr,
                                     launcher.bytes->size() + 1);
  if (fetched.ok && fetched.body == *launcher.bytes) return;
  std::string serves;
  if (fetched.ok) {
    serves = "serves " + describe(fetched.body) + ", not";
  } else if (starts_with(fetched.error, "Response too large")) {
    // Recognised by the wording of the transfer error; if that text changes, an oversized file is
    // reported as one that cannot be fetched.
    serves = "serves more than " + std::to_string(launcher.bytes->size()) + " bytes, not";
  } else {
    serves = "cannot be fetched (" + fetched.error + "), so it does not serve";
  }
  throw PublishError(launcher.option + " " + launcher.url + " " + serves +
                     " the launcher being published (" + describe(*launcher.bytes) +
                     "): launchers would try it three times a run and never update." +
                     kNothingWritten);
}

}  // namespace

void check_launcher_urls(const std::vector<PublishedLauncher>& launchers,
                         const std::vector<std::string>& mirrors, const std::string& out_dir) {
  patch::TransferSession* session = nullptr;
  const patch::SessionCloser closer{session};
  for (const PublishedLauncher& launcher : launchers) {
    if (const auto place = tree_place(launcher.url, mirrors, launchers)) {
      check_in_tree(launcher, *place, launchers, out_dir);
      continue;
    }
    // Opened at the first address outside the tree and reused for later ones, so a publish with
    // only tree addresses opens no session.
    if (session == nullptr) session = patch::open_transfer_session();
    check_elsewhere(launcher, session);
  }
}

void warn_unchecked_launcher_urls(const std::vector<PublishedLauncher>& launchers,
                                  std::ostream& err) {
  for (const PublishedLauncher& launcher : launchers) {
    err << "quor_publish: warning: " << launcher.option << " " << launcher.url
        << " not checked (--skip-url-check): launchers drop a launcher address that does not "
           "serve it, without a word\n";
  }
}

}  // namespace quor::publish
