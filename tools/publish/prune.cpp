/*
 * Deletes from a release tree the content objects that no kept release names, once a grace period
 * has passed. The entry point checks the options, takes the tree's lock, gathers the kept releases
 * with the names they use, then walks the objects and sorts each into named, held back, removed or
 * failed. The set of names has to be complete before the walk starts, since absence from it is
 * what lets an object go. The tallies filled during the walk feed the closing report, and failures
 * turn into an exception only after that.
 */
#include "prune.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "common/utc_time.h"
#include "kept_releases.h"
#include "platform/platform.h"
#include "release_history.h"
#include "tree_lock.h"
#include "tree_objects.h"

namespace quor::publish {
namespace {

constexpr std::int64_t kSecondsPerHour = 3600;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Tally {
  std::uint64_t objects = 0;
  std::uint64_t bytes = 0;
  std::uint64_t chunks = 0;
  std::uint64_t documents = 0;

  void add(const TreeObject& object) {
    ++objects;
    bytes += object.size;
    // The condition picks which counter is incremented, so chunks plus documents adds up to
    // objects.
    ++(is_chunk_object_path(object.path) ? chunks : documents);
  }
};

std::string tally_text(const Tally& tally) {
  return std::to_string(tally.objects) + " object(s), " + std::to_string(tally.bytes) +
         " bytes (" + std::to_string(tally.chunks) + " chunk object(s), " +
         std::to_string(tally.documents) + " document(s))";
}

void report_outcome(const PruneOptions& options, const Tally& removed, const Tally& held_back,
                    std::uint64_t named_present, std::ostream& out) {
  out << (options.dry_run ? "Would remove " : "Removed ") << tally_text(removed) << " from "
      << options.out_dir << (options.dry_run ? " (dry run: nothing was removed)" : "") << "\n"
      << "Kept " << named_present << " object(s) the kept releases name, and "
      << tally_text(held_back) << " for the grace period\n";
}

// A dry run writes nothing, not even the lock file: it takes the lock only where a publish has
// made the file already (every publish does), and otherwise looks without one.
std::unique_ptr<TreeLock> lock_tree(const PruneOptions& options, std::ostream& err) {
  if (options.dry_run) {
    std::error_code ec;
    const auto lock_file = std::filesystem::path(options.out_dir) / kTreeLockName;
    // symlink_status does not follow a link, and a missing file or a failed look gives a type that
    // is not regular. In those cases the dry run gets a null lock and goes on without one.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(lock_file, ec))) {
      return nullptr;
    }
  }
  return std::make_unique<TreeLock>(options.out_dir, options.lock_wait, err);
}

void report_kept(const KeptReleases& kept, std::ostream& out) {
  out << "Kept: " << kept.releases.size() << " release(s), naming " << kept.named.size()
      << " object(s):";
  for (const KeptRelease& release : kept.releases) {
    out << "\n  " << describe(release)
        << (release.folder.empty() ? "" : " in " + release.folder + "/")
        << (release.served ? " (served)" : "");
  }
  out << "\n";
}

// The one object, opened as the plain file it is now and removed only while its name still
// leads to that file: a folder or a link put in its place meanwhile stays.
bool remove_object(const TreeObject& object) {
  platform::HeldFile file;
  // The removal is tried only after the open succeeded. Either failing gives false, which the
  // caller counts as a failed object.
  return file.open_plain(*object.folder, object.name) && file.remove();
}

}  // namespace

void prune_service_tree(const PruneOptions& options, std::ostream& out, std::ostream& err) {
  if (options.out_dir.empty()) throw UsageError("missing --out");
  // The limit also keeps the arithmetic on seconds below far from overflow: 87600 hours are
  // 315360000 seconds.
  if (options.grace_hours > kMaxGraceHours) {
    throw UsageError("--grace must be at most " + std::to_string(kMaxGraceHours) + " hours");
  }
  // A folder that serves no release is not made a tree by its lock file.
  release_folders(options.out_dir);
  // Taken before the kept releases are read and held until the function returns, so that a publish
  // cannot add a release between the reading of the names and the last removal.
  const std::unique_ptr<TreeLock> lock = lock_tree(options, err);
  const KeptReleases kept = kept_releases(options.out_dir, err);
  report_kept(kept, out);

  const std::int64_t now = unix_now();
  const std::int64_t grace = static_cast<std::int64_t>(options.grace_hours) * kSecondsPerHour;
  // The earliest moment at which an object that only replaced releases named may go. With a grace
  // of 72 hours, 259200 seconds are added to the time of replacement.
  const std::int64_t unnamed_from = kept.earlier_replaced + grace;
  out << "Releases no longer kept were replaced by " << format_utc_minute(kept.earlier_replaced)
      << " (" << kept.earlier_replaced_from << "); with a grace of " << options.grace_hours
      << " h, what only they named may go from " << format_utc_minute(unnamed_from) << "\n";

  // This loop only warns. A folder that does not exist passes silently, and a link is seen as a
  // link because its target is not looked at.
  for (const char* folder : {kChunkFolder, kDocumentFolder}) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(options.out_dir + "/" + folder, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
      err << "quor_publish: warning: " << options.out_dir << "/" << folder
          << " is not a real folder (a link?): prune never follows a link, and removes nothing "
             "from it\n";
    }
  }
  Tally removed, held_back, failed;
  std::uint64_t named_present = 0;
  for_each_content_object(options.out_dir, [&](const TreeObject& object) {
    // A named object stays whatever its age. For the others both clocks must have run out, the
    // releases' and the object's own: with a grace of 72 hours, an object written 10 hours ago is
    // held back even if the releases were replaced 100 hours ago.
    if (kept.named.count(object.path) > 0) {
      ++named_present;
    } else if (now < unnamed_from || now < object.modified + grace) {
      held_back.add(object);
    } else if (options.dry_run) {
      out << "  would remove " << object.path << " (" << object.size << " bytes)\n";
      removed.add(object);
    } else if (remove_object(object)) {
      removed.add(object);
    } else {
      // One failure does not end the walk: the remaining objects are still handled, and the
      // exception follows after the report.
      err << "quor_publish: cannot remove " << options.out_dir << "/" << object.path << "\n";
      failed.add(object);
    }
  });

  // The comparison also keeps the unsigned subtraction in the message from wrapping below zero.
  if (named_present < kept.named.size()) {
    err << "quor_publish: warning: the kept releases name "
        << kept.named.size() - named_present
        << " object(s) the tree lacks; check it with quor_publish verify\n";
  }
  report_outcome(options, removed, held_back, named_present, out);
  if (failed.objects > 0) {
    throw PublishError(tally_text(failed) + " could not be removed");
  }
}

}  // namespace quor::publish
