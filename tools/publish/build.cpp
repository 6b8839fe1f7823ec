#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <system_error>

#include "chunk_publisher.h"
#include "client_paths.h"
#include "client_scan.h"
#include "common/json.h"
#include "common/text.h"
#include "digest.h"
#include "document_deltas.h"
#include "dry_run.h"
#include "file_deltas.h"
#include "launcher_url_check.h"
#include "patch/path_rules.h"
#include "publish.h"
#include "release_freshness.h"
#include "release_history.h"
#include "release_notes.h"
#include "service_documents.h"
#include "signing_key.h"
#include "tree_channels.h"
#include "tree_io.h"
#include "tree_key.h"
#include "tree_lock.h"
#include "zstd_writer.h"

namespace quor::publish {
namespace fs = std::filesystem;
namespace {

// The launcher's limits: a larger manifest cannot be fetched at all, a larger index is ignored.
constexpr std::uint64_t kMaxManifestBytes = 268435456;
constexpr std::uint64_t kMaxIndexBytes = 67108864;
constexpr std::uint64_t kMaxLauncherBytes = 1073741824;
constexpr int kMaxLevel = 22;

// Where each edition's launcher lives: the release members that describe it (the unsuffixed ones
// describe the Windows executable) and its place in the tree, which the launcher's fallback
// download asks the mirrors for.
struct LauncherEditionNames {
  const char* option;         // its command-line option, for messages
  const char* member_suffix;  // after "launcher_version", "launcher_url", "launcher_sha256"
  const char* tree_path;
};
constexpr LauncherEditionNames kLinuxLauncher{"--launcher", "_linux", kLinuxLauncherTreePath};
constexpr LauncherEditionNames kWindowsLauncher{"--windows-launcher", "",
                                                kWindowsLauncherTreePath};

bool is_absolute_url(const std::string& text) {
  return starts_with(text, "http://") || starts_with(text, "https://");
}

void require(bool condition, const std::string& message) {
  if (!condition) throw UsageError(message);
}

void check_launcher(const LauncherRelease& launcher, const LauncherEditionNames& names) {
  const std::string option = names.option;
  require(!launcher.file.empty() && !launcher.version.empty() && !launcher.url.empty(),
          option + ", " + option + "-version and " + option + "-url go together");
  require(is_absolute_url(launcher.url),
          option + "-url must start with http:// or https://: " + launcher.url);
}

void check_options(const BuildOptions& options) {
  require(!options.key_file.empty(), "missing --key");
  require(!options.client_dir.empty(), "missing --client");
  require(!options.out_dir.empty(), "missing --out");
  require(!options.game_version.empty(), "missing --game-version");
  // The version label becomes a column of the tab-separated index.
  require(options.game_version.find_first_of("\t\r\n") == std::string::npos,
          "--game-version must not contain a tab or line break");
  require(options.chunking.chunk_size >= 1 && options.chunking.chunk_size <= kMaxChunkSize,
          "--chunk-size must be 1 to " + std::to_string(kMaxChunkSize));
  if (options.chunking.content_defined) {
    const std::string problem =
        patch::chunking_parameters_problem(options.chunking.content_chunks);
    require(problem.empty(), "--chunk-min, --chunk-avg, --chunk-max: " + problem);
  }
  require(options.level >= 1 && options.level <= kMaxLevel, "--level must be 1 to 22");
  require(options.keep >= 1, "--keep must be at least 1");
  require(!options.expires_in_days ||
              (*options.expires_in_days >= 1 && *options.expires_in_days <= kMaxExpiresInDays),
          "--expires-in must be 1 to " + std::to_string(kMaxExpiresInDays) + " days, or never");
  for (const std::string& mirror : options.mirrors) {
    require(is_absolute_url(mirror), "--mirror must start with http:// or https://: " + mirror);
  }
  for (const std::string& rel : options.critical) {
    const std::string reason = path_rejection_reason(rel);
    require(reason.empty(), "--critical path is not a client path (" + reason + "): " + rel);
  }
  for (const std::string& rel : options.player_files) {
    const std::string reason = path_rejection_reason(rel);
    require(reason.empty(), "--player-file path is not a client path (" + reason + "): " + rel);
  }
  if (options.has_launcher) check_launcher(options.launcher, kLinuxLauncher);
  if (options.has_windows_launcher) check_launcher(options.windows_launcher, kWindowsLauncher);
}

fs::path canonical_form(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : canonical;
}

bool is_inside(const fs::path& inner, const fs::path& outer) {
  const std::string a = inner.string();
  std::string b = outer.string();
  if (a == b) return true;
  if (b.empty() || b.back() != '/') b += '/';
  return starts_with(a, b);
}

// Publishing into the client, or publishing the signing key, would both be silent disasters.
void check_locations(const BuildOptions& options) {
  const fs::path client = canonical_form(options.client_dir);
  if (is_inside(canonical_form(options.out_dir), client)) {
    throw UsageError("--out must not be the client folder or inside it: " + options.out_dir);
  }
  if (is_inside(canonical_form(options.key_file), client)) {
    throw UsageError("the private key is inside the client folder and would be published: " +
                     options.key_file);
  }
}

std::set<std::string> lowered_set(const std::vector<std::string>& paths) {
  std::set<std::string> lowered;
  for (const std::string& path : paths) lowered.insert(to_lower_ascii(path));
  return lowered;
}

std::vector<std::string> without_duplicates(const std::vector<std::string>& items) {
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (const std::string& item : items) {
    if (seen.insert(item).second) unique.push_back(item);
  }
  return unique;
}

// A --critical entry that matches nothing is almost certainly a typo.
void check_critical_exist(const std::vector<ClientFile>& files,
                          const std::vector<std::string>& critical) {
  std::set<std::string> present;
  for (const ClientFile& file : files) present.insert(to_lower_ascii(file.rel));
  for (const std::string& rel : critical) {
    if (present.count(to_lower_ascii(rel)) == 0) {
      throw PublishError("--critical names no file of the client: " + rel);
    }
  }
}

// The folder's name as messages join paths to it ("client/" lists "client/a.pk").
std::string without_trailing_slashes(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// A --player-file that names no file would leave the file it meant to the launchers' repairs.
void check_player_files_exist(const std::vector<ClientFile>& files,
                              const std::vector<std::string>& player_files) {
  const patch::ManifestPathKeyEqual same_file;
  for (const std::string& rel : player_files) {
    const bool present = std::any_of(files.begin(), files.end(), [&](const ClientFile& file) {
      return same_file(file.rel, rel);
    });
    if (!present) throw PublishError("--player-file names no file of the client: " + rel);
  }
}

// A critical file is one launchers must always check, a player's file one they never check once
// it is there: a file cannot be both, and taking either reading would be wrong for the realm.
void check_player_files_not_critical(const std::vector<ClientFile>& files,
                                     const BuildOptions& options) {
  const std::set<std::string> critical = lowered_set(options.critical);
  for (const ClientFile& file : files) {
    if (is_player_path(file.rel, options.player_files) && is_critical_path(file.rel, critical)) {
      throw PublishError("a player's file cannot be critical, which launchers always check: " +
                         file.rel);
    }
  }
}

// The signed documents of one release, their signatures and their names in the tree.
struct Documents {
  std::string manifest;
  std::string manifest_zst;
  std::string manifest_sig;
  std::string manifest_path;
  std::string manifest_zst_path;
  std::string index;
  std::string index_zst;
  std::string index_sig;
  std::string index_zst_path;
  std::string changelog;
  std::string changelog_sig;
  std::string changelog_path;
  // The lists as deltas for launchers holding those of an older release the tree keeps.
  std::vector<DocumentDelta> manifest_deltas;
  std::vector<DocumentDelta> index_deltas;
};

void describe_launcher(Json& release, const LauncherRelease& launcher,
                       const LauncherEditionNames& names, const std::string& sha256) {
  const std::string suffix = names.member_suffix;
  release["launcher_version" + suffix] = launcher.version;
  release["launcher_url" + suffix] = launcher.url;
  release["launcher_sha256" + suffix] = sha256;
}

Json release_json(const BuildOptions& options, const Documents& docs,
                  const std::string& launcher_sha256,
                  const std::string& windows_launcher_sha256, const std::string& urgent_notice,
                  const std::vector<std::string>& listed_channels) {
  Json release{{"game_version", options.game_version},
               {"manifest_url", docs.manifest_path},
               {"manifest_zst_url", docs.manifest_zst_path},
               {"manifest_sig", docs.manifest_sig},
               {"manifest_raw_size", docs.manifest.size()},
               {"verify_zst_url", docs.index_zst_path},
               {"verify_sig", docs.index_sig},
               {"verify_raw_size", docs.index.size()},
               {"changelog_url", docs.changelog_path},
               {"changelog_sig", docs.changelog_sig}};
  // Launchers that do not know these members pass over them and fetch the whole lists.
  if (!docs.manifest_deltas.empty()) {
    release["manifest_deltas"] = delta_member(docs.manifest_deltas);
  }
  if (!docs.index_deltas.empty()) release["verify_deltas"] = delta_member(docs.index_deltas);
  const std::vector<std::string> mirrors = without_duplicates(options.mirrors);
  if (!mirrors.empty()) release["mirrors"] = mirrors;
  if (!urgent_notice.empty()) release["urgent_notice"] = urgent_notice;
  // Signed with the rest, so that no mirror can serve a channel's release under another's name.
  if (!options.channel.empty()) release["channel"] = options.channel;
  if (!listed_channels.empty()) release["channels"] = listed_channels;
  if (options.has_launcher) {
    describe_launcher(release, options.launcher, kLinuxLauncher, launcher_sha256);
  }
  if (options.has_windows_launcher) {
    describe_launcher(release, options.windows_launcher, kWindowsLauncher,
                      windows_launcher_sha256);
  }
  return release;
}

// Writes the document and its signature unless the tree has them already. Returns the number of
// files written.
int write_signed(const std::string& path, const std::string& bytes, const std::string& sig) {
  int written = write_if_changed(path, bytes) ? 1 : 0;
  return written + (write_if_changed(path + ".sig", sig + "\n") ? 1 : 0);
}

// The Windows launcher refuses a whole release over one such name: refused here first.
void check_windows_names(const std::vector<ClientFile>& files) {
  for (const ClientFile& file : files) {
    const std::string reason = windows_path_refusal(file.rel);
    if (!reason.empty()) {
      throw PublishError("the Windows launcher would refuse this client path (" + reason +
                         "; --windows-names allow publishes it for a realm without Windows "
                         "players): " + file.full);
    }
  }
}

// The key the build continues with: that of the release the tree serves, or --previous serves when
// the tree serves none yet. Checked once before the lock is taken -- creating the lock file would
// be a write into a tree that is refused -- and again under it. A refusal before the lock where
// the lock file is already there is left to the check under it: a publish may have been switching
// release.json and its signature at that instant.
KeyChange check_build_key(const BuildOptions& options, const SigningKey& key, bool definitive,
                          std::ostream& err) {
  const std::string remedy =
      "Publish with the tree's key; to change the realm's key on purpose, build with --new-key.";
  const std::string followed = followed_place(options).folder;
  std::ostringstream unsaid;
  try {
    return check_tree_key(followed, key, options.key_file, options.new_key, remedy,
                          definitive ? err : unsaid);
  } catch (const PublishError&) {
    std::error_code ec;
    const fs::path lock = fs::path(options.out_dir) / kTreeLockName;
    if (definitive || !fs::is_regular_file(fs::symlink_status(lock, ec))) throw;
    return {};
  }
}

// A channel's launchers lie in its own folder: the live release's stay where it names them.
std::string launcher_tree_path(const BuildOptions& options, const char* tree_path) {
  if (options.channel.empty()) return tree_path;
  return std::string(kChannelFolder) + "/" + options.channel + "/" + tree_path;
}

std::vector<PublishedLauncher> published_launchers(const BuildOptions& options,
                                                   const std::string& launcher,
                                                   const std::string& windows_launcher) {
  std::vector<PublishedLauncher> launchers;
  if (options.has_launcher) {
    launchers.push_back({"--launcher-url", options.launcher.url,
                         launcher_tree_path(options, kLinuxLauncherTreePath), &launcher});
  }
  if (options.has_windows_launcher) {
    launchers.push_back({"--windows-launcher-url", options.windows_launcher.url,
                         launcher_tree_path(options, kWindowsLauncherTreePath),
                         &windows_launcher});
  }
  return launchers;
}

// The lists as deltas against those of the older releases kept beside the new one. An index the
// launcher does not read (beyond its limit) gets none.
void make_document_deltas(const std::string& out_dir, const std::vector<ReleaseRecord>& older,
                          ZstdCompressor& compressor, Documents& docs) {
  if (older.empty()) return;
  const OlderTexts texts = older_texts(out_dir, older);
  docs.manifest_deltas =
      document_deltas(docs.manifest, texts.manifests, docs.manifest_zst.size(), compressor);
  if (docs.index.size() <= kMaxIndexBytes) {
    docs.index_deltas =
        document_deltas(docs.index, texts.indexes, docs.index_zst.size(), compressor);
  }
}

int write_deltas(const std::string& out_dir, const std::vector<DocumentDelta>& deltas) {
  int written = 0;
  for (const DocumentDelta& delta : deltas) {
    if (write_if_changed(out_dir + "/" + delta.path, delta.bytes)) ++written;
  }
  return written;
}

std::uint64_t delta_bytes(const Documents& docs) {
  std::uint64_t bytes = 0;
  for (const auto* deltas : {&docs.manifest_deltas, &docs.index_deltas}) {
    for (const DocumentDelta& delta : *deltas) bytes += delta.bytes.size();
  }
  return bytes;
}

}  // namespace

void build_service_tree(const BuildOptions& options, std::ostream& out, std::ostream& err) {
  check_options(options);
  check_locations(options);
  const SigningKey key = SigningKey::load(options.key_file);
  // The channel's release, record and launchers go to `place`, its documents and chunks into the
  // tree every channel shares.
  const ReleasePlace place = release_place(options.out_dir, options.channel);
  const ReleasePlace previous_release = previous_place(options.previous_dir, options.channel);
  // Everything that can be refused is read before the first byte is written into the tree.
  std::map<std::string, PreviousFile> previous;
  if (!options.previous_dir.empty()) {
    previous = read_previous_manifest(previous_release.folder, previous_release.tree);
  }
  // Held for the whole build: every file is listed and read relative to this one folder, so a
  // client folder renamed or relinked meanwhile changes nothing of what is published.
  platform::HeldFolder client;
  if (!client.open(without_trailing_slashes(options.client_dir))) {
    throw PublishError("client folder not found: " + options.client_dir);
  }
  const std::vector<ClientFile> files = scan_client(client);
  if (!options.allow_windows_refused_names) check_windows_names(files);
  check_critical_exist(files, options.critical);
  check_player_files_exist(files, options.player_files);
  check_player_files_not_critical(files, options);
  Documents docs;
  docs.changelog = changelog_json(options.changelog_file, options.game_version);
  check_changelog_entry(docs.changelog, options, err);
  std::string launcher, windows_launcher;
  if (options.has_launcher) launcher = read_whole_file(options.launcher.file, kMaxLauncherBytes);
  if (options.has_windows_launcher) {
    windows_launcher = read_whole_file(options.windows_launcher.file, kMaxLauncherBytes);
  }
  const std::string& out_dir = options.out_dir;
  const bool dry_run = options.dry_run != DryRunOutput::none;
  check_build_key(options, key, false, err);
  const std::vector<PublishedLauncher> launchers =
      published_launchers(options, launcher, windows_launcher);
  if (options.check_launcher_urls) {
    check_launcher_urls(launchers, options.mirrors, out_dir);
  } else {
    warn_unchecked_launcher_urls(launchers, err);
  }
  // From the first look at what the tree serves to the last write: one publish at a time. A dry
  // run writes nothing, not even the lock file: it waits for a publish only where one can be.
  const TreeLock lock(out_dir, options.lock_wait, err,
                      dry_run ? TreeLock::Creation::existing_only
                              : TreeLock::Creation::create_missing);
  const KeyChange key_change = check_build_key(options, key, true, err);
  const std::string urgent_notice = urgent_notice_for(options, err);
  const std::vector<std::string> listed_channels = listed_channels_for(options, err);
  // Serials count per channel, as launchers record them.
  const std::vector<ReleaseRecord> in_tree = releases_in_tree(place.folder, err);
  const std::uint64_t serial =
      next_serial(in_tree, previous_release.empty()
                               ? std::vector<ReleaseRecord>{}
                               : releases_in_tree(previous_release.folder, err));

  ChunkStats stats;
  std::vector<PublishedFile> published =
      publish_chunks(client, files, out_dir, options.chunking, options.level, stats, !dry_run);
  const std::vector<std::string> versions = file_versions(published, previous, options.game_version);

  const std::vector<bool> player_files = player_file_marks(published, options.player_files);
  DeltaStats delta_stats;
  if (options.deltas && !dry_run) {
    // From what launchers of this channel hold now: its own release, or live's before its first.
    const ReleasePlace followed = followed_place(options);
    const DeltaOptions from{followed.tree, followed.folder, options.previous_client_dir, out_dir};
    publish_file_deltas(client, published, player_files, options.chunking, from, delta_stats,
                        err);
  }
  docs.manifest = manifest_json(published, versions, player_files,
                                without_duplicates(options.critical), options.chunking);
  if (docs.manifest.size() > kMaxManifestBytes) {
    throw PublishError("manifest.json would be " + std::to_string(docs.manifest.size()) +
                       " bytes, more than the launcher accepts; use larger chunks");
  }
  docs.index = verify_index_tsv(published, versions, player_files, lowered_set(options.critical));
  if (docs.index.size() > kMaxIndexBytes) {
    err << "quor_publish: warning: verify_index.tsv is larger than the launcher accepts; "
           "launchers will read the manifest instead\n";
  }
  ZstdCompressor compressor(options.level);
  docs.manifest_zst = compressor.compress(docs.manifest);
  docs.index_zst = compressor.compress(docs.index);
  make_document_deltas(out_dir, kept_beside_new(in_tree, options.keep), compressor, docs);
  docs.manifest_sig = key.sign_hex(docs.manifest);
  docs.index_sig = key.sign_hex(docs.index);
  docs.changelog_sig = key.sign_hex(docs.changelog);

  docs.manifest_path = document_path("manifest", ".json", docs.manifest);
  docs.manifest_zst_path = docs.manifest_path + ".zst";
  docs.index_zst_path = document_path("verify_index", ".tsv.zst", docs.index);
  docs.changelog_path = document_path("changelog", ".json", docs.changelog);
  const std::string launcher_sha256 = options.has_launcher ? sha256_hex(launcher) : "";
  const std::string windows_launcher_sha256 =
      options.has_windows_launcher ? sha256_hex(windows_launcher) : "";
  Json release_document = release_json(options, docs, launcher_sha256, windows_launcher_sha256,
                                       urgent_notice, listed_channels);
  stamp_freshness(release_document, serial, options.expires_in_days);
  name_signing_key(release_document, key);
  const std::string release = release_document.dump(2) + "\n";
  if (dry_run) {
    const WouldPublish would{published,
                             player_files,
                             serial,
                             release_document.value("expires", std::string()),
                             urgent_notice,
                             key.public_hex(),
                             key_change,
                             stats};
    report_dry_run(options, would, out, err);
    return;
  }
  if (key_change.changes) {
    err << "quor_publish: --new-key: " << key_change_notice(out_dir, key_change, key) << "\n";
  }
  const ReleaseRecord record = record_of(release);
  const std::vector<ReleaseRecord> kept = with_latest(in_tree, record, options.keep);
  // Documents are shared: those the other channels keep stay whatever this one's --keep says.
  std::vector<ReleaseRecord> kept_by_any = kept;
  const std::vector<ReleaseRecord> others =
      releases_of_other_channels(out_dir, options.channel, err);
  kept_by_any.insert(kept_by_any.end(), others.begin(), others.end());

  // Every document goes under a name of its own before release.json names it; what an earlier
  // release.json names is not touched. Launchers holding that release keep finding its documents.
  int written = 0;
  for (const PublishedLauncher& published_launcher : launchers) {
    if (write_if_changed(out_dir + "/" + published_launcher.tree_path, *published_launcher.bytes,
                         true)) {
      ++written;
    }
  }
  written += write_signed(out_dir + "/" + docs.manifest_path, docs.manifest, docs.manifest_sig);
  written += write_if_changed(out_dir + "/" + docs.manifest_zst_path, docs.manifest_zst) ? 1 : 0;
  written += write_if_changed(out_dir + "/" + docs.index_zst_path, docs.index_zst) ? 1 : 0;
  written += write_signed(out_dir + "/" + docs.changelog_path, docs.changelog, docs.changelog_sig);
  written += write_deltas(out_dir, docs.manifest_deltas);
  written += write_deltas(out_dir, docs.index_deltas);
  // The switch: the signature first, then the descriptor it covers, each replaced in one rename.
  // A launcher that reads the old release.json and then the new signature (or the other way
  // round) in the instant between sees a mismatch and must try again.
  const std::string release_path = place.folder + "/release.json";
  const std::string release_sig = key.sign_hex(release) + "\n";
  // Every build signs a release of its own (the next serial), so it is always new.
  flush_tree(out_dir);  // nothing release.json names may be lost in a crash after it
  written += write_if_changed(release_path + ".sig", release_sig) ? 1 : 0;
  written += write_if_changed(release_path, release) ? 1 : 0;
  written += write_if_changed(place.folder + "/" + kHistoryPath, history_json(kept)) ? 1 : 0;
  const std::vector<std::string> removed = remove_unused_documents(out_dir, kept_by_any);
  if (written > 0 || !removed.empty()) flush_tree(out_dir);

  std::uint64_t total_bytes = 0;
  for (const PublishedFile& file : published) total_bytes += file.size;
  out << "Published game version " << options.game_version << ": " << published.size()
      << " files, " << total_bytes << " bytes, " << stats.distinct_chunks
      << " distinct chunks (" << stats.stored_bytes << " bytes compressed, "
      << stats.objects_written << " objects written) into " << place_name(place) << "\n"
      << "Signed with the release key whose public half is " << key.public_hex() << " as serial "
      << serial << ", "
      << (options.expires_in_days ? "expiring " + release_document.at("expires").get<std::string>()
                                  : std::string("never expiring"))
      << "\n"
      << "Documents of the last " << kept.size() << " release(s) kept, " << removed.size()
      << " unused document(s) removed\n"
      << "Lists as deltas for launchers on an older release: "
      << docs.manifest_deltas.size() + docs.index_deltas.size() << " object(s), "
      << delta_bytes(docs) << " bytes (the whole lists: "
      << docs.manifest_zst.size() + docs.index_zst.size() << " bytes compressed)\n";
  if (delta_stats.changed > 0) {
    out << "Deltas from the previous release for " << delta_stats.offered << " of "
        << delta_stats.changed << " changed file(s): " << delta_stats.delta_bytes
        << " bytes where their chunks take " << delta_stats.chunk_bytes << " ("
        << delta_stats.objects_written << " objects written) in " << delta_stats.seconds
        << " s\n";
  }
}

}  // namespace quor::publish
