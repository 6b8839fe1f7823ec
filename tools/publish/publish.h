#pragma once
// quor_publish: the operator's tool that turns a game client folder into the static, signed tree
// the launcher syncs from. Everything here is also callable in-process (the tests do).
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "patch/chunking/content_chunker.h"

namespace quor::publish {

// A failure the operator must fix; the message names the file or option concerned.
class PublishError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A wrong command line: reported with the usage text and exit code 2.
class UsageError : public PublishError {
 public:
  using PublishError::PublishError;
};

inline constexpr std::uint64_t kDefaultChunkSize = 1048576;
// The launcher refuses larger chunks.
inline constexpr std::uint64_t kMaxChunkSize = 67108864;
// Content-defined chunks: the sizes --chunking cdc cuts with unless told otherwise.
inline constexpr patch::ChunkingParameters kDefaultContentChunks{64 << 10, 256 << 10, 1 << 20};
inline constexpr int kDefaultLevel = 3;
// A release is stale this many days after it was signed, unless re-signed before.
inline constexpr std::uint64_t kDefaultExpiryDays = 30;
inline constexpr std::uint64_t kDefaultKeep = 3;
// How long a publish waits for another one of the same tree (tree_lock.h): longer than a large
// build takes.
inline constexpr std::chrono::seconds kDefaultLockWaitSeconds{600};

// Where files are cut: where their content says (content_chunks), or every chunk_size bytes.
struct ChunkingChoice {
  bool content_defined = true;
  std::uint64_t chunk_size = kDefaultChunkSize;
  patch::ChunkingParameters content_chunks = kDefaultContentChunks;
};

// What a dry run prints: nothing (a real build), text for the operator, or JSON for a script.
enum class DryRunOutput { none, text, json };

struct LauncherRelease {
  std::string file;     // the launcher executable to publish
  std::string version;
  std::string url;      // absolute address the launcher downloads it from
};

struct BuildOptions {
  std::string key_file;
  std::string client_dir;
  std::string out_dir;
  std::string game_version;
  ChunkingChoice chunking;
  int level = kDefaultLevel;
  std::string changelog_file;          // empty: a minimal changelog is generated
  std::vector<std::string> mirrors;
  std::string previous_dir;            // empty: every file gets game_version as its `v`
  // A folder holding the files of the release this build follows (file_deltas.h): their old
  // bytes are read from it rather than rebuilt from that release's chunk objects.
  std::string previous_client_dir;
  // Deltas from the release this build follows, for the files it changes (file_deltas.h).
  bool deltas = true;
  std::vector<std::string> critical;   // relative paths for the manifest's critical_maps
  // Relative paths of files that are the player's once installed (the game's settings file is
  // always one): listed with "player_file", never checked or replaced by launchers once there.
  std::vector<std::string> player_files;
  std::string urgent_notice;
  // The documents of this many releases -- the new one and those published before it over the
  // same tree -- stay in the tree for launchers that are still fetching them.
  std::uint64_t keep = kDefaultKeep;
  bool has_launcher = false;
  LauncherRelease launcher;  // the Linux edition's
  bool has_windows_launcher = false;
  LauncherRelease windows_launcher;  // Quor_Launcher.exe, the Windows edition's
  // Client paths the Windows edition refuses (names Windows cannot store) are published only for
  // a realm without Windows players.
  bool allow_windows_refused_names = false;
  // Days from signing to the release's expiry; none: the release never expires.
  std::optional<std::uint64_t> expires_in_days = kDefaultExpiryDays;
  // How long to wait for another publish of the same tree to finish.
  std::chrono::seconds lock_wait = kDefaultLockWaitSeconds;
  // Whether --urgent-notice was given at all: without it, the notice of the release published
  // before is carried over; given empty, it clears the notice.
  bool urgent_notice_given = false;
  // A deliberate change of the realm's release key: without it, a tree whose served release
  // another key signed is refused (tree_key.h).
  bool new_key = false;
  // Report what the build would change (dry_run.h) and write nothing.
  DryRunOutput dry_run = DryRunOutput::none;
  // Whether --launcher-url and --windows-launcher-url are checked to serve the launchers being
  // published (launcher_url_check.h); off only for a publish without a network.
  bool check_launcher_urls = true;
  // The release channel published (tree_channels.h): empty for live, the tree's release.json.
  std::string channel;
  // The channels the release lists for the launcher's settings page (--list-channels); without
  // the option, those the release before listed.
  bool listed_channels_given = false;
  std::vector<std::string> listed_channels;
};

// `resign`: the release the tree serves, signed again with the next serial and a new expiry,
// nothing else rebuilt.
struct ResignOptions {
  std::string key_file;
  std::string out_dir;
  std::optional<std::uint64_t> expires_in_days = kDefaultExpiryDays;
  std::chrono::seconds lock_wait = kDefaultLockWaitSeconds;
  std::string channel;  // empty: the live release
};

// How many days before its expiry `status` starts to warn about a release.
inline constexpr std::uint64_t kDefaultWarnDays = 7;

// `status`: what a tree serves, for a person or a monitoring job.
struct StatusOptions {
  std::string out_dir;
  std::uint64_t warn_days = kDefaultWarnDays;
  // Empty: the key the release names is the one its signature is checked under.
  std::string public_key_hex;
  std::string channel;  // empty: the live release
};

// Runs the tool. `args` are the arguments after the program name. Returns the exit code: 0 done,
// 1 failed (message on `err`), 2 wrong command line (message and usage on `err`).
int publish_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Writes a new Ed25519 private key (PEM, owner-only) to `path`, which must not exist yet.
// Returns the public key as 64 lower-case hex digits. Throws PublishError.
std::string generate_key_file(const std::string& path);

// Writes the complete service tree described by `options` into options.out_dir; progress and
// the summary go to `out`, warnings to `err`. out_dir may be the tree being served: new chunks
// and documents go under names of their own, release.json.sig and release.json are replaced
// last, and the documents of the last options.keep releases stay. Throws PublishError
// (UsageError for options that contradict each other).
void build_service_tree(const BuildOptions& options, std::ostream& out, std::ostream& err);

// Re-signs the release.json that options.out_dir serves with the next serial and a new expiry,
// after checking that the key signed it; the record of releases follows. Warnings go to `err`.
// Throws PublishError.
void resign_service_tree(const ResignOptions& options, std::ostream& out, std::ostream& err);

// Prints what options.out_dir serves -- game version, serial, the key that signed it, when it was
// published and signed, its expiry and the days left -- and returns the exit code: 0 for a signed
// release that expires in more than options.warn_days days (or never), 1 for one that expires
// sooner, has expired, is not signed or cannot be read, or for a tree that serves none. Throws
// UsageError for wrong options.
int service_tree_status(const StatusOptions& options, std::ostream& out, std::ostream& err);

}  // namespace quor::publish
