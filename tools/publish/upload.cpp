#include "upload.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "kept_releases.h"
#include "rclone_runner.h"
#include "release_history.h"
#include "tree_io.h"
#include "tree_lock.h"
#include "tree_objects.h"

namespace quor::publish {
namespace fs = std::filesystem;
namespace {

// What the remote served before, read back to keep its objects: a release.json, a manifest, and
// the listings of the chunk, delta and document folders.
constexpr std::uint64_t kMaxRemoteRead = 268435456;
constexpr std::uint64_t kMaxListing = 1073741824;
// rclone's exit codes for a path that is not there.
constexpr int kRcloneDirectoryNotFound = 3;
constexpr int kRcloneFileNotFound = 4;

const std::vector<std::string> kProgress = {"--stats", "30s", "--stats-one-line",
                                            "--stats-log-level", "NOTICE"};

// A list of tree paths for rclone's --files-from-raw, in a private folder of its own that goes
// with it.
class PathList {
 public:
  explicit PathList(const std::vector<std::string>& paths) {
    std::string pattern = (fs::temp_directory_path() / "quor-upload-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw PublishError("cannot make a temporary folder for the upload's lists");
    }
    folder_ = pattern;
    path_ = folder_ + "/paths";
    std::string lines;
    for (const std::string& path : paths) lines += path + "\n";
    write_file_atomically(path_, lines);
  }
  ~PathList() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  PathList(const PathList&) = delete;
  PathList& operator=(const PathList&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string folder_;
  std::string path_;
};

std::string remote_path(const std::string& to, const std::string& rel) {
  if (rel.empty()) return to;
  return ends_with(to, ":") || ends_with(to, "/") ? to + rel : to + "/" + rel;
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// The plain file `rel` of the tree, reached through real folders only: what rclone reads as the
// tree's own file.
bool is_plain_file(const std::string& tree, const std::string& rel) {
  struct stat st {};
  std::size_t slash = 0;
  while ((slash = rel.find('/', slash)) != std::string::npos) {
    const std::string folder = tree + "/" + rel.substr(0, slash++);
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  const std::string path = tree + "/" + rel;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// What the tree holds to upload, read under its lock.
struct Snapshot {
  std::vector<std::string> release_folders;  // "" first
  std::vector<std::string> content;          // chunk objects, delta objects and documents
  std::uint64_t content_bytes = 0;
  // The launcher executables, and anything else a release names by a name of its own (a tree
  // from before documents were named after their content has a manifest.json): replaced under
  // the same name from release to release.
  std::vector<std::string> launchers;
  std::vector<std::string> records;           // docs/history.json of each release folder
  std::string summary;                        // the tree's own release, for the report
};

Snapshot take_snapshot(const std::string& tree) {
  Snapshot snapshot;
  snapshot.release_folders = release_folders(tree);
  for_each_content_object(tree, [&](const TreeObject& object) {
    snapshot.content.push_back(object.path);
    snapshot.content_bytes += object.size;
  });
  const std::set<std::string> present(snapshot.content.begin(), snapshot.content.end());
  std::set<std::string> named_elsewhere;
  // Never a release that names what the tree lacks: on the remote, launchers would find it gone.
  for (const std::string& folder : snapshot.release_folders) {
    const std::string release_path = joined(folder, "release.json");
    if (!is_plain_file(tree, release_path + ".sig")) {
      throw PublishError(release_path + ".sig is missing: nothing was uploaded");
    }
    const std::string bytes = read_whole_file(tree + "/" + release_path, kMaxReleaseBytes);
    std::set<std::string> named;
    try {
      named = objects_named_by_release(tree, folder, bytes);
    } catch (const PublishError& e) {
      throw PublishError("cannot tell what " + release_path + " needs (" + e.what() +
                         "): nothing was uploaded");
    }
    for (const std::string& path : named) {
      if (present.count(path) > 0) continue;
      // A chunk object, delta object or document that is not among the tree's own is missing
      // or lies behind a link; any other name must be a plain file of the tree.
      if (is_content_object_path(path) || !is_plain_file(tree, path)) {
        throw PublishError(release_path + " names " + path +
                           ", which the tree lacks: nothing was uploaded");
      }
      named_elsewhere.insert(path);
    }
    if (folder.empty()) {
      const ReleaseRecord record = record_of(bytes);
      snapshot.summary =
          "game version " + record.game_version + " (serial " + std::to_string(record.serial) + ")";
    }
    const std::string record_path = joined(folder, kHistoryPath);
    if (is_plain_file(tree, record_path)) snapshot.records.push_back(record_path);
  }
  for (const std::string& path : launcher_object_paths()) {
    if (is_plain_file(tree, path)) named_elsewhere.insert(path);
  }
  snapshot.launchers.assign(named_elsewhere.begin(), named_elsewhere.end());
  return snapshot;
}

class Upload {
 public:
  Upload(const UploadOptions& options, std::ostream& out, std::ostream& err)
      : options_(options), out_(out), err_(err), rclone_(options.rclone),
        tree_(fs::absolute(options.out_dir).lexically_normal().string()) {
    while (tree_.size() > 1 && tree_.back() == '/') tree_.pop_back();
  }

  void run() {
    const RcloneResult version = rclone_.run({"version"}, err_, 65536);
    if (!version.ok()) fail_before_switch("rclone version", version);
    out_ << "Uploading " << tree_ << " to " << options_.to << " with "
         << version.output.substr(0, version.output.find('\n')) << " (" << rclone_.program()
         << ")\n";
    // A folder that serves no release is not made a tree by its lock file.
    release_folders(tree_);
    const TreeLock lock(tree_, options_.lock_wait, err_);
    snapshot_ = take_snapshot(tree_);
    refuse_a_tree_as_remote();
    steps_ = 2 + (snapshot_.launchers.empty() ? 0 : 1) + (snapshot_.records.empty() ? 0 : 1) +
             (options_.prune ? 1 : 0);
    std::set<std::string> served_before;
    bool may_prune = options_.prune && read_served_before(served_before);

    copy_content();
    copy_launchers();
    switch_releases();
    copy_records();
    if (options_.prune) {
      if (may_prune) {
        prune_remote(served_before);
      } else {
        step("removing nothing from the remote: what it served before could not be read");
      }
    }
    out_ << "Uploaded " << snapshot_.summary << " to " << options_.to << "\n";
  }

 private:
  void step(const std::string& what) {
    out_ << "Step " << ++step_ << " of " << steps_ << ": " << what << "\n";
    out_.flush();
  }

  RcloneResult rclone(const std::vector<std::string>& args, std::uint64_t capture = 0) {
    return rclone_.run(args, err_, capture);
  }

  [[noreturn]] void fail_before_switch(const std::string& what, const RcloneResult& result) {
    throw PublishError(what + " failed (" + exit_text(result) + "): the remote serves what it "
                       "served before, and launchers go on installing it; run upload again to "
                       "finish");
  }

  static std::string exit_text(const RcloneResult& result) {
    if (result.overflow) return "it printed more than expected";
    return "rclone exited with " + std::to_string(result.exit_code);
  }

  // A remote that is a folder of this machine may be the tree itself, or a copy sharing its files
  // (cp -al): rclone would then copy each file onto itself and empty it. Such a folder holds the
  // publisher's lock file, which no upload copies.
  void refuse_a_tree_as_remote() {
    const RcloneResult top =
        rclone({"lsf", "--files-only", "--max-depth", "1", options_.to}, kMaxListing);
    if (top.exit_code == kRcloneDirectoryNotFound) return;
    if (!top.ok()) fail_before_switch("looking at " + options_.to, top);
    std::istringstream lines(top.output);
    for (std::string line; std::getline(lines, line);) {
      if (line != kTreeLockName) continue;
      throw PublishError(options_.to + " holds " + kTreeLockName + ", which no upload copies: "
                         "it is a service tree of this machine (this one, or a copy sharing its "
                         "files), and copying into it could empty the very files being copied. "
                         "Nothing was uploaded: upload to what serves the players");
    }
  }

  void copy_list(const std::vector<std::string>& paths, const std::vector<std::string>& flags,
                 const std::string& what) {
    const PathList list(paths);
    const RcloneResult result =
        rclone(with(with({"copy", tree_, options_.to, "--files-from-raw", list.path()}, flags),
                    kProgress));
    if (!result.ok()) fail_before_switch(what, result);
  }

  void copy_content() {
    step("copying " + std::to_string(snapshot_.content.size()) + " chunk object(s), delta "
         "object(s) and document(s), " + std::to_string(snapshot_.content_bytes) +
         " bytes, each only where the remote lacks it");
    if (snapshot_.content.empty()) return;
    copy_list(snapshot_.content,
              {"--header-upload", std::string("Cache-Control: ") + kImmutableCacheControl},
              "copying the chunk objects, delta objects and documents");
  }

  void copy_launchers() {
    if (snapshot_.launchers.empty()) return;
    std::string names;
    for (const std::string& path : snapshot_.launchers) names += " " + path;
    step("copying the launcher object(s) and files named alike from release to release:" +
         names);
    // Same names, new content: always copied, never judged by size or time.
    copy_list(snapshot_.launchers,
              {"--ignore-times", "--header-upload",
               std::string("Cache-Control: ") + kMutableCacheControl},
              "copying the launcher objects");
  }

  static std::vector<std::string> release_files(const std::string& folder) {
    return {joined(folder, "release.json.sig"), joined(folder, "release.json")};
  }

  // Each object replaced in one piece where the remote allows it (object stores replace an
  // object whole on upload; SFTP and WebDAV servers may write in place), never through a delete
  // and a move, which rclone's moveto makes of it and which leaves a moment with no release.json
  // at all. Always copied: a re-signed release.json may have the same size and the remote may
  // keep no modification times.
  RcloneResult copy_mutable(const std::string& file) {
    return rclone(with({"copyto", tree_ + "/" + file, remote_path(options_.to, file),
                        "--ignore-times", "--header-upload",
                        std::string("Cache-Control: ") + kMutableCacheControl},
                       kProgress));
  }

  void switch_releases() {
    step("switching: each release.json.sig, then its release.json");
    // Channels before the tree's own release, each pair as close together as rclone allows.
    std::vector<std::string> folders(snapshot_.release_folders.begin() + 1,
                                     snapshot_.release_folders.end());
    folders.push_back("");
    for (const std::string& folder : folders) {
      const auto files = release_files(folder);
      const auto start = std::chrono::steady_clock::now();
      for (const std::string& file : files) {
        const RcloneResult result = copy_mutable(file);
        if (!result.ok()) {
          throw PublishError(
              "copying " + file + " failed (" + exit_text(result) + ") in the middle of the "
              "switch: launchers may fail the signature of " + files[1] + " until upload runs "
              "again and completes: run it again now");
        }
      }
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::ostringstream line;
      line << std::fixed << std::setprecision(2) << seconds;
      out_ << "  " << files[1] << " switched in " << line.str()
           << " s: a launcher that fetched it and its signature within that moment fails their "
              "signature once, and its next run gets the new pair\n";
    }
  }

  void copy_records() {
    if (snapshot_.records.empty()) return;
    step("copying the record of releases");
    for (const std::string& record : snapshot_.records) {
      const RcloneResult result = copy_mutable(record);
      if (!result.ok()) {
        throw PublishError("copying " + record + " failed (" + exit_text(result) +
                           "): the new release is live; run upload again to finish");
      }
    }
  }

  // Reads `path` of the remote; false when it is not there. Throws PublishError when it cannot
  // be read.
  bool read_remote(const std::string& path, std::string& bytes) {
    const RcloneResult result = rclone({"cat", remote_path(options_.to, path)}, kMaxRemoteRead);
    if (result.exit_code == kRcloneDirectoryNotFound || result.exit_code == kRcloneFileNotFound) {
      return false;
    }
    if (!result.ok()) throw PublishError("cannot read " + path + " from the remote");
    bytes = result.output;
    return true;
  }

  // What the releases the remote serves now name: launchers may be fetching it still when the
  // new release is live, however the local tree was pruned. False with a warning when it cannot
  // be told.
  bool read_served_before(std::set<std::string>& named) {
    try {
      for (const std::string& folder : snapshot_.release_folders) {
        std::string release;
        if (!read_remote(joined(folder, "release.json"), release)) continue;
        const ReleaseRecord record = record_of(release);
        named.insert(record.documents.begin(), record.documents.end());
        Json parsed;
        std::string error;
        if (!parse_json(release, parsed, error)) throw PublishError(error);
        const std::string manifest =
            tree_path_of(parsed.value("manifest_url", std::string("manifest.json")));
        std::string bytes;
        if (manifest.empty() || !read_remote(manifest, bytes)) continue;
        const std::set<std::string> objects = manifest_objects_named(bytes, manifest);
        named.insert(objects.begin(), objects.end());
      }
      return true;
    } catch (const std::exception& e) {
      err_ << "quor_publish: warning: what the remote serves now cannot be told (" << e.what()
           << "): --prune removes nothing from it this time\n";
      return false;
    }
  }

  // The files of a folder of the remote, by tree path.
  std::vector<std::string> remote_objects(const std::string& folder, bool recursive) {
    std::vector<std::string> args{"lsf", "--files-only", remote_path(options_.to, folder)};
    if (recursive) args.push_back("-R");
    const RcloneResult result = rclone(args, kMaxListing);
    if (result.exit_code == kRcloneDirectoryNotFound) return {};
    if (!result.ok()) {
      throw PublishError("listing " + folder + " on the remote failed (" + exit_text(result) +
                         "): the new release is live, nothing was removed from the remote");
    }
    std::vector<std::string> paths;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) paths.push_back(folder + "/" + line);
    return paths;
  }

  void prune_remote(const std::set<std::string>& served_before) {
    const std::set<std::string> held(snapshot_.content.begin(), snapshot_.content.end());
    std::vector<std::string> gone;
    for (const auto& [folder, recursive] : std::vector<std::pair<std::string, bool>>{
             {kDocumentFolder, false},
             {kListDeltaFolder, false},
             {kChunkFolder, true},
             {kDeltaFolder, true}}) {
      for (const std::string& path : remote_objects(folder, recursive)) {
        if (is_content_object_path(path) && held.count(path) == 0 &&
            served_before.count(path) == 0) {
          gone.push_back(path);
        }
      }
    }
    step("removing " + std::to_string(gone.size()) +
         " chunk object(s), delta object(s) and document(s) the tree no longer holds from the "
         "remote");
    if (gone.empty()) return;
    const PathList list(gone);
    const RcloneResult result =
        rclone(with({"delete", options_.to, "--files-from-raw", list.path()}, kProgress));
    if (!result.ok()) {
      throw PublishError("removing objects from the remote failed (" + exit_text(result) +
                         "): the new release is live; run upload --prune again");
    }
  }

  const UploadOptions& options_;
  std::ostream& out_;
  std::ostream& err_;
  Rclone rclone_;
  std::string tree_;
  Snapshot snapshot_;
  int step_ = 0;
  int steps_ = 0;
};

}  // namespace

void check_upload_destination(const std::string& to) {
  if (to.empty()) throw UsageError("missing --to");
  const std::string form = "--to names an rclone remote and a path, remote:path";
  if (to.front() == '-') throw UsageError(form + ", not an option: " + to);
  for (const char c : to) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      throw UsageError(form + ", without control characters");
    }
  }
  // "remote:path", or ":backend:path" for a remote made of environment settings.
  const std::size_t colon = to.find(':', to.front() == ':' ? 1 : 0);
  if (colon == std::string::npos) throw UsageError(form + ": " + to);
  if (to.substr(0, colon).find(',') != std::string::npos) {
    throw UsageError("--to carries settings of the remote (\"" + to.substr(0, colon) +
                     "\"), which the command line would show to every user of this machine: put "
                     "them in rclone's config file or in RCLONE_CONFIG_<REMOTE>_<OPTION> "
                     "environment variables");
  }
}

void upload_service_tree(const UploadOptions& options, std::ostream& out, std::ostream& err) {
  if (options.out_dir.empty()) throw UsageError("missing --out");
  check_upload_destination(options.to);
  Upload(options, out, err).run();
}

}  // namespace quor::publish
