#include "file_deltas.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include "digest.h"
#include "old_file_reader.h"
#include "patch/repair/file_delta.h"
#include "patch_day.h"
#include "published_manifest.h"
#include "service_documents.h"
#include "tree_io.h"

namespace quor::publish {
namespace {

constexpr std::uint64_t kMaxManifestBytes = 268435456;
// The old bytes rebuilt from chunk objects go here, in the tree (on its disk, not in memory),
// for the length of one file.
constexpr const char* kScratchName = ".quor_delta_source";
constexpr std::size_t kCopyBlock = 1u << 20;
constexpr int kMinWindowLog = 10;
// Digests of mappings in pieces: the digest takes any length, the pages come and go.
constexpr std::size_t kDigestPiece = 64u << 20;

// A window that covers the old file and the new one as it is written, within the launcher's.
int window_log_for(std::uint64_t old_size, std::uint64_t new_size) {
  const std::uint64_t span = old_size + new_size;
  int log = kMinWindowLog;
  while (log < patch::kMaxDeltaWindowLog && (std::uint64_t{1} << log) < span) ++log;
  return log;
}

// The digest of a mapped file; empty when the system failed to read a page of it.
std::string digest_of(const platform::FileMapping& mapping) {
  Sha256 digest;
  const bool read = platform::touch_mapped_memory([&] {
    for (std::uint64_t at = 0; at < mapping.size(); at += kDigestPiece) {
      digest.update(mapping.data() + at,
                    static_cast<std::size_t>(std::min<std::uint64_t>(kDigestPiece,
                                                                    mapping.size() - at)));
    }
  });
  return read ? digest.finish_hex() : std::string();
}

// Maps the file `path` of the held folder `folder` when it is a plain file of `size` bytes.
bool map_listed_file(const platform::HeldFolder& folder, const std::string& path,
                     std::uint64_t size, platform::FileMapping& mapping) {
  platform::FolderTree folders(folder);
  platform::FileReader reader;
  platform::FileInfo info;
  return folders.open(path, reader) == platform::ReadFailure::none && reader.info(info) &&
         info.size == size && mapping.map_for_reading(reader) && mapping.size() == size;
}

// The old file's bytes, mapped: the previous client's copy when it holds exactly them, else the
// previous release's chunk objects copied into a scratch file.
class OldBytes {
 public:
  OldBytes(const DeltaOptions& options, const platform::HeldFolder* previous_client)
      : options_(options), previous_client_(previous_client) {}
  ~OldBytes() { drop_scratch(); }
  OldBytes(const OldBytes&) = delete;
  OldBytes& operator=(const OldBytes&) = delete;

  const platform::FileMapping* open(const ListedFile& old) {
    mapping_.close();
    drop_scratch();
    if (previous_client_ != nullptr &&
        map_listed_file(*previous_client_, old.path, old.size, mapping_) &&
        digest_of(mapping_) == old.sha256) {
      return &mapping_;
    }
    mapping_.close();
    return rebuild(old) ? &mapping_ : nullptr;
  }

 private:
  std::string scratch_path() const { return options_.out_dir + "/" + kScratchName; }

  bool rebuild(const ListedFile& old) {
    platform::FileWriter writer;
    if (!writer.open(scratch_path())) {
      throw PublishError("cannot write " + scratch_path());
    }
    scratch_made_ = true;
    OldFileReader reader(options_.previous_tree, old);
    std::string block(kCopyBlock, '\0');
    std::uint64_t copied = 0;
    for (long long got; (got = reader.read(block.data(), block.size())) > 0;) {
      if (!writer.write(block.data(), static_cast<std::size_t>(got))) {
        throw PublishError("cannot write " + scratch_path());
      }
      copied += static_cast<std::uint64_t>(got);
    }
    if (!writer.close()) throw PublishError("cannot write " + scratch_path());
    if (reader.failed() || copied != old.size) return false;
    platform::FileReader scratch;
    return scratch.open(scratch_path()) && mapping_.map_for_reading(scratch) &&
           mapping_.size() == old.size;
  }

  void drop_scratch() {
    if (!scratch_made_) return;
    mapping_.close();
    platform::delete_file(scratch_path());
    scratch_made_ = false;
  }

  const DeltaOptions& options_;
  const platform::HeldFolder* previous_client_;
  platform::FileMapping mapping_;
  bool scratch_made_ = false;
};

// One compression context for every delta of the build (its tables grow to the largest file's).
class DeltaCompressor {
 public:
  DeltaCompressor() : context_(ZSTD_createCCtx(), &ZSTD_freeCCtx) {
    if (!context_) throw PublishError("zstd: cannot create a compression context");
  }

  // The frame that rebuilds `now` from `old`, when it takes at most `most` bytes. `path` names
  // the new file for a message: it throws when a page of either file could not be read.
  std::optional<std::string> compress(const platform::FileMapping& old,
                                      const platform::FileMapping& now, std::uint64_t most,
                                      const std::string& path) {
    ZSTD_CCtx* cctx = context_.get();
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
    const bool set =
        !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel,
                                             delta_level(now.size()))) &&
        !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog,
                                             window_log_for(old.size(), now.size()))) &&
        !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1)) &&
        !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0)) &&
        !ZSTD_isError(ZSTD_CCtx_refPrefix(cctx, old.data(), static_cast<std::size_t>(old.size())));
    if (!set) throw PublishError("zstd: cannot set up a delta for " + path);
    const std::size_t capacity = static_cast<std::size_t>(
        std::min<std::uint64_t>(most, ZSTD_compressBound(static_cast<std::size_t>(now.size()))));
    std::string frame(capacity, '\0');
    std::size_t written = 0;
    const bool read = platform::touch_mapped_memory([&] {
      written = ZSTD_compress2(cctx, frame.data(), frame.size(), now.data(),
                               static_cast<std::size_t>(now.size()));
    });
    if (!read) {
      // Left where the fault stopped it.
      context_.reset(ZSTD_createCCtx());
      throw PublishError("cannot read " + path + " or its old bytes while making its delta");
    }
    if (ZSTD_isError(written)) {
      if (ZSTD_getErrorCode(written) == ZSTD_error_dstSize_tooSmall) return std::nullopt;
      throw PublishError(std::string("zstd: ") + ZSTD_getErrorName(written) + ": " + path);
    }
    frame.resize(written);
    return frame;
  }

 private:
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context_;
};

ListedRelease listed_of(const std::vector<PublishedFile>& published,
                        const std::vector<bool>& player_files, const ChunkingChoice& chunking) {
  ListedRelease release;
  if (chunking.content_defined) release.content_chunks = chunking.content_chunks;
  for (std::size_t i = 0; i < published.size(); ++i) {
    const PublishedFile& file = published[i];
    ListedFile listed{file.path, file.size, file.sha256, player_files[i], {}};
    for (const ChunkRecord& chunk : file.chunks) {
      listed.chunks.push_back({chunk.sha256, chunk.raw_size, chunk.zst_size});
    }
    release.files.push_back(std::move(listed));
  }
  return release;
}

// The release this build follows, as listed; nothing (with a warning) when it cannot be read.
std::optional<ListedRelease> previous_release(const std::string& tree, std::ostream& err) {
  try {
    const std::string path = previous_manifest_path(tree);
    return parse_listed_release(read_whole_file(path, kMaxManifestBytes), path);
  } catch (const PublishError& e) {
    err << "quor_publish: warning: no deltas from the previous release: " << e.what() << "\n";
    return std::nullopt;
  }
}

// The most a delta may take for a file whose chunks cost `chunk_bytes`: an eighth less and
// kMinDeltaSaving less, within the launcher's bound. 0: none can be worth it.
std::uint64_t worth_at_most(std::uint64_t chunk_bytes) {
  if (chunk_bytes <= kMinDeltaSaving) return 0;
  return std::min({chunk_bytes / 8 * 7, chunk_bytes - kMinDeltaSaving, patch::kMaxDeltaBytes});
}

bool within_bounds(const ListedFile& old, const PublishedFile& file) {
  return file.size >= 1 && file.size <= patch::kMaxDeltaFileBytes &&
         old.size <= patch::kMaxDeltaFileBytes;
}

}  // namespace

std::string delta_url(const std::string& sha256) {
  return std::string(kDeltaFolder) + "/" + sha256.substr(0, 2) + "/" + sha256 + ".zst";
}

int delta_level(std::uint64_t size) {
  if (size <= (1u << 20)) return 19;
  if (size <= (16u << 20)) return 12;
  if (size <= (128u << 20)) return 6;
  return 3;
}

void publish_file_deltas(const platform::HeldFolder& client, std::vector<PublishedFile>& published,
                         const std::vector<bool>& player_files, const ChunkingChoice& chunking,
                         const DeltaOptions& options, DeltaStats& stats, std::ostream& err) {
  if (options.previous_tree.empty()) return;
  const auto start = std::chrono::steady_clock::now();
  const std::optional<ListedRelease> installed = previous_release(options.previous_tree, err);
  if (!installed) return;
  std::map<std::string, const ListedFile*> old_by_path;
  for (const ListedFile& file : installed->files) old_by_path.emplace(file.path, &file);
  const ListedRelease release = listed_of(published, player_files, chunking);
  const std::unordered_map<std::string, std::uint64_t> chunk_bytes =
      chunk_bytes_by_file(*installed, release, options.previous_tree);

  platform::HeldFolder previous_client;
  if (!options.previous_client.empty() && !previous_client.open(options.previous_client)) {
    throw PublishError("--previous-client folder not found: " + options.previous_client);
  }
  OldBytes old_bytes(options, previous_client.is_open() ? &previous_client : nullptr);
  std::unique_ptr<DeltaCompressor> compressor;
  for (std::size_t i = 0; i < published.size(); ++i) {
    PublishedFile& file = published[i];
    const auto old = old_by_path.find(file.path);
    if (old == old_by_path.end() || old->second->sha256 == file.sha256 || player_files[i]) {
      continue;
    }
    ++stats.changed;
    const auto cost = chunk_bytes.find(file.path);
    const std::uint64_t most = cost == chunk_bytes.end() ? 0 : worth_at_most(cost->second);
    if (most == 0 || !within_bounds(*old->second, file)) continue;
    const platform::FileMapping* old_mapping = old_bytes.open(*old->second);
    if (old_mapping == nullptr) {
      ++stats.old_unreadable;
      continue;
    }
    platform::FileMapping now;
    const std::string full = client.path() + "/" + file.path;
    if (!map_listed_file(client, file.path, file.size, now) || digest_of(now) != file.sha256) {
      throw PublishError("file changed while it was being published: " + full);
    }
    if (!compressor) compressor = std::make_unique<DeltaCompressor>();
    const std::optional<std::string> frame = compressor->compress(*old_mapping, now, most, full);
    if (!frame) continue;
    DeltaRecord delta;
    delta.from = old->second->sha256;
    delta.from_size = old->second->size;
    delta.sha256 = sha256_hex(*frame);
    delta.size = frame->size();
    delta.url = delta_url(delta.sha256);
    if (write_if_changed(options.out_dir + "/" + delta.url, *frame)) {
      ++stats.objects_written;
    }
    ++stats.offered;
    stats.delta_bytes += delta.size;
    stats.chunk_bytes += cost->second;
    file.delta = std::move(delta);
  }
  stats.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace quor::publish
