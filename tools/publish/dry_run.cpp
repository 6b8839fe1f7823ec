/*
 * Reports what a build would change and what launchers would have to download, without writing to
 * the tree. The would-be release is first brought into the same form as a parsed manifest, so that
 * one comparison serves both sides. It is then set against the release now served, for the file
 * changes, and against each release recorded in the tree, for the download costs. The results
 * gather in one report structure, which is filled completely before either the text or the JSON
 * writer prints it.
 */
#include "dry_run.h"

#include <algorithm>
#include <map>
#include <optional>
#include <regex>

#include "common/json.h"
#include "patch_day.h"
#include "published_manifest.h"
#include "release_history.h"
#include "service_documents.h"
#include "tree_channels.h"
#include "tree_io.h"

namespace quor::publish {
namespace {

// 256 MiB, the cap on each manifest read here.
constexpr std::uint64_t kMaxManifestBytes = 268435456;

// One file of the new release against the served one.
struct FileChange {
  std::string path;
  std::string from;  // a moved file's old path
  std::uint64_t size = 0;
  // Differs from `size` only for a changed file; an added file has 0, while removed and moved
  // files carry the same number twice.
  std::uint64_t old_size = 0;
};

// A path of the new release falls into exactly one of added, changed, moved and unchanged;
// `removed` holds old paths that found no partner.
struct FileChanges {
  std::vector<FileChange> added, changed, removed, moved;
  std::uint64_t unchanged = 0;
};

// A release the tree keeps the documents of, and what a launcher whose client holds it pays.
struct KeptRelease {
  // Exactly one of `cost` and `problem` tells the outcome once the comparison is done: the writers
  // print the problem whenever the cost is absent.
  std::string game_version;
  std::uint64_t serial = 0;    // 0: none
  bool served = false;         // the release the tree serves now
  bool kept_after = false;     // its documents stay after the build
  std::optional<PatchDayCost> cost;
  std::string problem;         // why it was not counted
};

struct Report {
  std::string followed;  // the tree compared with; empty for a new tree
  // A copy of the entry in `kept` that is marked served; empty only when no release is being
  // followed.
  std::optional<KeptRelease> served;
  FileChanges changes;
  std::vector<KeptRelease> kept;
  PatchDayCost first_install;
};

// Requires would.player_files to run parallel to would.files, as the two are read by the same
// index.
ListedRelease listed_of(const WouldPublish& would, const ChunkingChoice& chunking) {
  ListedRelease release;
  // Left at its default for fixed chunks, so the chunking parameters are present only when they
  // were used to cut the files.
  if (chunking.content_defined) release.content_chunks = chunking.content_chunks;
  for (std::size_t i = 0; i < would.files.size(); ++i) {
    const PublishedFile& published = would.files[i];
    ListedFile file{published.path, published.size, published.sha256, would.player_files[i], {}};
    for (const ChunkRecord& chunk : published.chunks) {
      file.chunks.push_back({chunk.sha256, chunk.raw_size, chunk.zst_size});
    }
    release.files.push_back(std::move(file));
  }
  return release;
}

// A file whose path is gone and whose bytes reappear under a new path has moved; each old file
// pairs with one new one, the first by path.
FileChanges compare(const ListedRelease& served, const ListedRelease& release) {
  // The maps point into the vectors of the two arguments, which must outlive them, and give the
  // walks below path order.
  std::map<std::string, const ListedFile*> old_by_path, new_by_path;
  for (const ListedFile& file : served.files) old_by_path.emplace(file.path, &file);
  for (const ListedFile& file : release.files) new_by_path.emplace(file.path, &file);
  FileChanges changes;
  // A multimap, because several new paths may hold the same bytes and each must stay available for
  // pairing.
  std::multimap<std::pair<std::string, std::uint64_t>, const ListedFile*> added_by_content;
  for (const auto& [path, file] : new_by_path) {
    const auto old = old_by_path.find(path);
    if (old == old_by_path.end()) {
      // Only set aside for now: whether it was added or moved is known after the old paths have
      // been walked.
      added_by_content.emplace(std::make_pair(file->sha256, file->size), file);
    } else if (old->second->sha256 == file->sha256 && old->second->size == file->size) {
      ++changes.unchanged;
    } else {
      changes.changed.push_back({path, "", file->size, old->second->size});
    }
  }
  for (const auto& [path, file] : old_by_path) {
    // A path that still exists cannot be the source of a move, so a new copy of a file that stayed
    // in place counts as added.
    if (new_by_path.count(path) != 0) continue;
    const auto same = added_by_content.find(std::make_pair(file->sha256, file->size));
    if (same == added_by_content.end()) {
      changes.removed.push_back({path, "", file->size, file->size});
      continue;
    }
    changes.moved.push_back({same->second->path, path, file->size, file->size});
    // Uses up the new path. If old "a" and "b" hold the same bytes and only "c" is new with them,
    // "a" moves to "c" and "b" is reported as removed.
    added_by_content.erase(same);
  }
  for (const auto& entry : added_by_content) {
    changes.added.push_back({entry.second->path, "", entry.second->size, 0});
  }
  // The leftovers come out ordered by hash and size, so they are sorted again to list by path like
  // the other groups.
  std::sort(changes.added.begin(), changes.added.end(),
            [](const FileChange& a, const FileChange& b) { return a.path < b.path; });
  return changes;
}

// `path` is relative to the tree. The joined name is passed to the parser as well as to the read.
ListedRelease read_listed(const std::string& tree, const std::string& path) {
  return parse_listed_release(read_whole_file(tree + "/" + path, kMaxManifestBytes),
                              tree + "/" + path);
}

// The plain manifest among the documents of a recorded release.
std::string manifest_document(const ReleaseRecord& record) {
  // The names builds give it, now and before documents had folders; nothing outside the tree.
  static const std::regex manifest("(docs/manifest-[0-9a-f]{16}|manifest)\\.json");
  // The whole path must match, not just its end, because the result is joined to the tree folder
  // and opened.
  for (const std::string& path : record.documents) {
    if (std::regex_match(path, manifest)) return path;
  }
  return "";
}

// Fills in only what the record itself states; the caller sets the flags and the cost.
KeptRelease kept_release(const ReleaseRecord& record) {
  KeptRelease kept;
  kept.game_version = record.game_version;
  kept.serial = record.serial;
  return kept;
}

// An error in reading the served release ends the dry run, while one in an older release is noted
// on that release alone.
Report compare_with_tree(const BuildOptions& options, const ListedRelease& release,
                         std::ostream& err) {
  Report report;
  // Priced against an empty client, so nothing is already held; this needs no tree and is set
  // before the early return for a new one.
  report.first_install = patch_day_cost({}, release, "");
  // The release folder followed (a channel's own), and the tree its documents and chunks are in.
  const ReleasePlace followed = followed_place(options);
  report.followed = followed.folder;
  const std::string& tree = followed.tree;
  // With nothing to follow, every file counts as added, and `served` and `kept` stay empty.
  if (followed.empty()) {
    report.changes = compare({}, release);
    return report;
  }
  const std::string served_bytes =
      read_whole_file(followed.folder + "/release.json", kMaxReleaseBytes);
  // Built from the bytes of release.json, so that the served release can be recognised among the
  // recorded ones and described even if it is not among them.
  const ReleaseRecord served_record = record_of(served_bytes);
  const std::string served_manifest = previous_manifest_path(followed.folder, tree);
  const ListedRelease served =
      parse_listed_release(read_whole_file(served_manifest, kMaxManifestBytes), served_manifest);
  report.changes = compare(served, release);

  const std::vector<ReleaseRecord> in_tree = releases_in_tree(followed.folder, err);
  for (std::size_t i = 0; i < in_tree.size(); ++i) {
    KeptRelease kept = kept_release(in_tree[i]);
    // Matched by the hash of the release, since a game version can be published more than once.
    kept.served = in_tree[i].release_sha256 == served_record.release_sha256;
    // The first `keep` - 1 entries stay beside the new release: with `keep` 3 those at 0 and 1 do,
    // and 2 does not. Adding to `i` instead of subtracting from `keep` stays correct when `keep`
    // is 0. The flag is set only if the followed folder is also the one this build publishes to.
    kept.kept_after =
        followed.folder == release_place(options.out_dir, options.channel).folder &&
        i + 1 < options.keep;
    try {
      // The served manifest is already parsed above, so its entry needs no lookup by name and
      // cannot fail for want of one.
      const std::string manifest = kept.served ? "" : manifest_document(in_tree[i]);
      if (!kept.served && manifest.empty()) throw PublishError("the record names no manifest");
      const ListedRelease installed = kept.served ? served : read_listed(tree, manifest);
      kept.cost = patch_day_cost(installed, release, tree);
    } catch (const PublishError& e) {
      // The cost stays empty here, and the loop goes on to price the remaining releases.
      kept.problem = e.what();
    }
    if (kept.served) report.served = kept;
    report.kept.push_back(std::move(kept));
  }
  if (!report.served) {
    // Served but not recorded as a release with documents (an unreadable record entry).
    KeptRelease kept = kept_release(served_record);
    kept.served = true;
    kept.cost = patch_day_cost(served, release, tree);
    report.served = kept;
    // Placed first so that the served release leads the list; kept_after stays false for it.
    report.kept.insert(report.kept.begin(), kept);
  }
  return report;
}

// ---- text ----

std::string release_name(const KeptRelease& release) {
  return "game version " + release.game_version +
         (release.serial == 0 ? std::string(" (no serial)")
                              : " (serial " + std::to_string(release.serial) + ")");
}

// An inexact cost is an upper bound, and the text says so.
std::string cost_text(const PatchDayCost& cost) {
  return std::to_string(cost.bytes) + " bytes in " + std::to_string(cost.chunks) +
         " chunk(s), " + std::to_string(cost.files_rebuilt) + " file(s) rebuilt" +
         (cost.exact ? "" : " (at most: old bytes the tree no longer holds counted as downloaded)");
}

// Prints the report for a person to read, from the files that change to the download sizes;
// unchanged files are only counted.
void write_text(const BuildOptions& options, const WouldPublish& would, const Report& report,
                std::ostream& out) {
  out << "Dry run: nothing was written into " << options.out_dir << ".\n"
      << "Would publish game version " << options.game_version << " as serial " << would.serial
      << ", " << (would.expires.empty() ? "never expiring" : "expiring " + would.expires);
  if (report.served) {
    out << ", over " << release_name(*report.served) << " served by " << report.followed;
  } else {
    out << ", into a tree that serves no release yet";
  }
  out << ".\n";
  const FileChanges& changes = report.changes;
  out << "Files: " << changes.added.size() << " added, " << changes.changed.size() << " changed, "
      << changes.removed.size() << " removed, " << changes.moved.size() << " moved, "
      << changes.unchanged << " unchanged\n";
  for (const FileChange& file : changes.added) {
    out << "  added    " << file.path << " (" << file.size << " bytes)\n";
  }
  for (const FileChange& file : changes.changed) {
    out << "  changed  " << file.path << " (" << file.old_size << " -> " << file.size
        << " bytes)\n";
  }
  for (const FileChange& file : changes.removed) {
    out << "  removed  " << file.path << " (" << file.size << " bytes)\n";
  }
  for (const FileChange& file : changes.moved) {
    out << "  moved    " << file.from << " -> " << file.path << " (" << file.size << " bytes)\n";
  }
  // New objects are those the tree would gain, and the bytes are their compressed size; the last
  // number counts each distinct chunk of the release once.
  out << "Chunk objects: " << would.stats.objects_written << " new ("
      << would.stats.written_bytes << " bytes compressed) of " << would.stats.distinct_chunks
      << " the release lists\n"
      << "Patch day, the chunk bytes a launcher downloads by the release its client holds:\n";
  // One line for each release a client may hold. A release that could not be priced gives its
  // reason instead of being dropped, so the reader sees that the list has a gap.
  for (const KeptRelease& kept : report.kept) {
    out << "  " << release_name(kept) << (kept.served ? ", served" : "")
        << (kept.kept_after ? "" : ", documents removed by this build") << ": "
        << (kept.cost ? cost_text(*kept.cost) : "not counted: " + kept.problem) << "\n";
  }
  out << "  a new install: " << cost_text(report.first_install) << "\n"
      << "  (Each distinct chunk once. Not downloaded: the chunks of the files the client holds "
         "unchanged and, "
      << (options.chunking.content_defined
              ? "with content-defined chunks, every chunk found in the old bytes of a file "
                "rebuilt or no longer listed, wherever it lies."
              : "with fixed chunks, those a rebuilt file holds at the same offset.")
      << ")\n";
  out << "Urgent notice: " << (would.urgent_notice.empty() ? "none" : would.urgent_notice) << "\n";
  // The old key may be unknown even though a change was found, which is why an empty `from` gets
  // its own wording.
  if (would.key_change.changes) {
    out << "Key change: the release key changes from "
        << (would.key_change.from.empty() ? "a key the tree does not name" : would.key_change.from)
        << " to " << would.signing_key << "\n";
  }
}

// ---- JSON ----

Json text_or_null(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

Json cost_json(const PatchDayCost& cost) {
  return Json{{"files_rebuilt", cost.files_rebuilt},
              {"chunks", cost.chunks},
              {"bytes", cost.bytes},
              {"exact", cost.exact}};
}

// Serial 0 means none and becomes null, so a reader cannot take it for a real number.
Json kept_json(const KeptRelease& kept) {
  Json entry{{"game_version", kept.game_version},
             {"serial", kept.serial == 0 ? Json(nullptr) : Json(kept.serial)},
             {"served", kept.served},
             {"kept_after", kept.kept_after}};
  // The cost fields lie directly in the entry, not in an object of their own; "error" stands in
  // their place when there is no cost, so a reader should test for it first.
  if (kept.cost) {
    entry.update(cost_json(*kept.cost));
  } else {
    entry["error"] = kept.problem;
  }
  return entry;
}

// Each group has only the fields that mean something for it, so `old_size` appears for changed
// files alone and a move names both paths.
Json files_json(const FileChanges& changes) {
  Json added = Json::array(), changed = Json::array(), removed = Json::array(),
       moved = Json::array();
  for (const FileChange& file : changes.added) {
    added.push_back({{"path", file.path}, {"size", file.size}});
  }
  for (const FileChange& file : changes.changed) {
    changed.push_back({{"path", file.path}, {"old_size", file.old_size}, {"size", file.size}});
  }
  for (const FileChange& file : changes.removed) {
    removed.push_back({{"path", file.path}, {"size", file.size}});
  }
  for (const FileChange& file : changes.moved) {
    moved.push_back({{"from", file.from}, {"to", file.path}, {"size", file.size}});
  }
  return Json{{"added", added},
              {"changed", changed},
              {"removed", removed},
              {"moved", moved},
              {"unchanged", changes.unchanged}};
}

// Carries the same facts as the text report as a single object. Absent values appear as null,
// which keeps the top-level keys the same for every run.
void write_json(const BuildOptions& options, const WouldPublish& would, const Report& report,
                std::ostream& out) {
  std::uint64_t total_bytes = 0;
  // Full file sizes, so content shared by two files counts twice, unlike the chunk numbers.
  for (const PublishedFile& file : would.files) total_bytes += file.size;
  // Stays null when the followed place serves no release.
  Json served = nullptr;
  if (report.served) {
    served = Json{{"tree", report.followed},
                  {"game_version", report.served->game_version},
                  {"serial", report.served->serial == 0 ? Json(nullptr)
                                                        : Json(report.served->serial)}};
  }
  Json key_change = nullptr;
  if (would.key_change.changes) {
    key_change = Json{{"from", text_or_null(would.key_change.from)}, {"to", would.signing_key}};
  }
  Json downloads = Json::array();
  for (const KeptRelease& kept : report.kept) downloads.push_back(kept_json(kept));
  const Json document{
      {"format", 1},
      {"dry_run", true},
      {"tree", options.out_dir},
      {"release",
       {{"game_version", options.game_version},
        {"serial", would.serial},
        {"expires", text_or_null(would.expires)},
        {"signing_key", would.signing_key},
        {"urgent_notice", text_or_null(would.urgent_notice)},
        {"files", would.files.size()},
        {"bytes", total_bytes}}},
      {"served", served},
      {"key_change", key_change},
      {"files", files_json(report.changes)},
      {"chunk_objects",
       {{"listed", would.stats.distinct_chunks},
        {"new", would.stats.objects_written},
        {"new_bytes", would.stats.written_bytes}}},
      {"downloads", downloads},
      {"first_install", cost_json(report.first_install)},
  };
  // The document is complete before it is printed, indented by two spaces.
  out << document.dump(2) << "\n";
}

}  // namespace

// The comparison is finished before anything goes to `out`, so a failure in it leaves no
// half-written report there. `err` is handed only to the reading of the recorded releases.
void report_dry_run(const BuildOptions& options, const WouldPublish& would, std::ostream& out,
                    std::ostream& err) {
  const Report report = compare_with_tree(options, listed_of(would, options.chunking), err);
  if (options.dry_run == DryRunOutput::json) {
    write_json(options, would, report, out);
  } else {
    write_text(options, would, report, out);
  }
}

}  // namespace quor::publish
