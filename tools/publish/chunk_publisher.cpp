#include "chunk_publisher.h"

#include <algorithm>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "digest.h"
#include "publish.h"
#include "tree_io.h"
#include "zstd_writer.h"

namespace quor::publish {
namespace {

// Compresses distinct chunks two at a time: while one compresses on a helper thread, the
// caller reads, hashes and compresses the next. Output does not depend on the timing, because
// every chunk is compressed on its own with the same settings and stored under its own name.
class ChunkPipeline {
 public:
  ChunkPipeline(std::string out_dir, int level, ChunkStats& stats, bool write_objects)
      : out_dir_(std::move(out_dir)),
        helper_(level),
        caller_(level),
        stats_(stats),
        write_objects_(write_objects) {}

  void add(const std::string& sha256, std::string raw) {
    if (records_.count(sha256) > 0 || in_flight_.count(sha256) > 0) return;
    if (reuse_stored(sha256, raw)) return;
    if (!helper_task_) {
      in_flight_.insert(sha256);
      helper_task_ = std::async(std::launch::async, [this, sha256, raw = std::move(raw)] {
        return Compressed{sha256, raw.size(), helper_.compress(raw)};
      });
      return;
    }
    Compressed mine{sha256, raw.size(), caller_.compress(raw)};
    drain();
    store(mine);
  }

  void drain() {
    if (!helper_task_) return;
    Compressed theirs = helper_task_->get();
    helper_task_.reset();
    in_flight_.erase(theirs.sha256);
    store(theirs);
  }

  const ChunkRecord& record(const std::string& sha256) const { return records_.at(sha256); }

 private:
  struct Compressed {
    std::string sha256;
    std::uint64_t raw_size;
    std::string bytes;
  };

  // A chunk object already in the tree that decompresses to this chunk is kept byte for byte,
  // whatever level it was compressed with: a launcher holding an earlier release checks the
  // object against that release's zst_sha256, so rewriting it -- even with the same raw bytes --
  // would break that launcher's download. The new release describes the stored object instead.
  // An object that does not decompress to the chunk serves no release and is written anew.
  bool reuse_stored(const std::string& sha256, const std::string& raw) {
    std::string stored;
    if (!read_file_if_present(out_dir_ + "/" + chunk_url(sha256),
                              ZSTD_compressBound(raw.size()), stored) ||
        !zstd_decompresses_to(stored, raw)) {
      return false;
    }
    remember(sha256, raw.size(), stored);
    return true;
  }

  void store(const Compressed& chunk) {
    if (write_objects_) {
      write_file_atomically(out_dir_ + "/" + chunk_url(chunk.sha256), chunk.bytes);
    }
    ++stats_.objects_written;
    stats_.written_bytes += chunk.bytes.size();
    remember(chunk.sha256, chunk.raw_size, chunk.bytes);
  }

  void remember(const std::string& sha256, std::uint64_t raw_size, const std::string& stored) {
    ChunkRecord record;
    record.sha256 = sha256;
    record.zst_sha256 = sha256_hex(stored);
    record.raw_size = raw_size;
    record.zst_size = stored.size();
    record.url = chunk_url(sha256);
    ++stats_.distinct_chunks;
    stats_.raw_bytes += record.raw_size;
    stats_.stored_bytes += record.zst_size;
    records_.emplace(sha256, std::move(record));
  }

  std::string out_dir_;
  ZstdCompressor helper_;
  ZstdCompressor caller_;
  ChunkStats& stats_;
  const bool write_objects_;
  std::map<std::string, ChunkRecord> records_;
  std::set<std::string> in_flight_;
  std::optional<std::future<Compressed>> helper_task_;
};

// One listed file, opened once relative to the held client folder and never through a link (a
// link, a FIFO or a folder put in its place since the listing is refused, never followed or waited
// on). Its size is taken on the open handle and every byte published is read through it, so the
// digest, the size and the chunks all describe the one file opened; a file that grows, shrinks
// or is written while it is read is refused.
class OpenedFile {
 public:
  OpenedFile(const platform::HeldFolder& client, const ClientFile& file) : file_(file) {
    const std::size_t slash = file.rel.rfind('/');
    const platform::HeldFolder* folder = &client;
    if (slash != std::string::npos) {
      const std::string path = file.rel.substr(0, slash);
      std::uint32_t error = 0;
      if (!folder_.open_inside(client, path, false, false, &error)) {
        throw PublishError(refusal_of_folder(client.path() + "/" + path, error));
      }
      folder = &folder_;
    }
    const std::string name = file.rel.substr(slash + 1);
    if (!handle_.open_plain(*folder, name)) refuse(*folder, name);
    if (!handle_.info(opened_)) throw PublishError("cannot examine " + file.full);
  }

  std::uint64_t size() const { return opened_.size; }

  // Up to `length` bytes into `into`; fewer only once the size it had when opened is read.
  long long read(char* into, std::size_t length) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, size() - offset_));
    const long long got = handle_.read_at(offset_, into, want);
    if (got < 0) throw PublishError("cannot read " + file_.full);
    if (static_cast<std::size_t>(got) != want) changed();
    offset_ += want;
    return static_cast<long long>(want);
  }

  // Nothing follows the bytes read, and the file is as it was when it was opened.
  void check_unchanged() {
    char extra = 0;
    const long long got = handle_.read_at(offset_, &extra, 1);
    if (got < 0) throw PublishError("cannot read " + file_.full);
    platform::FileInfo now;
    if (got != 0 || !handle_.info(now) || now.size != opened_.size ||
        now.mtime != opened_.mtime) {
      changed();
    }
  }

 private:
  [[noreturn]] void refuse(const platform::HeldFolder& folder, const std::string& name) const {
    platform::FolderEntry entry;
    if (!folder.entry(name, entry)) {
      throw PublishError("file removed while the client was being published: " + file_.full);
    }
    if (entry.kind != platform::EntryKind::file) throw PublishError(refusal_of_entry(file_.full));
    throw PublishError("cannot open " + file_.full);
  }

  [[noreturn]] void changed() const {
    throw PublishError("file changed while it was being published: " + file_.full);
  }

  const ClientFile& file_;
  platform::HeldFolder folder_;  // the file's folder, unless it lies in the client folder itself
  platform::HeldFile handle_;
  platform::FileInfo opened_;
  std::uint64_t offset_ = 0;
};

// Cuts one file, feeding the pipeline; returns the file's digest and its chunk digests in order.
// At most one largest chunk and one read block are held at a time.
PublishedFile cut_file(const platform::HeldFolder& client, const ClientFile& file,
                       const ChunkingChoice& chunking, ChunkPipeline& pipeline,
                       std::vector<std::string>& chunk_digests) {
  OpenedFile opened(client, file);
  Sha256 file_digest;
  const auto take = [&](std::string_view piece) {
    file_digest.update(piece.data(), piece.size());
    std::string digest = sha256_hex(piece);
    pipeline.add(digest, std::string(piece));
    chunk_digests.push_back(std::move(digest));
  };
  const auto read = [&](char* into, std::size_t length) { return opened.read(into, length); };
  if (chunking.content_defined) {
    patch::cut_stream(read, chunking.content_chunks, take);
  } else {
    std::string raw(static_cast<std::size_t>(std::min(chunking.chunk_size, opened.size())), '\0');
    for (long long got; (got = opened.read(raw.data(), raw.size())) > 0;) {
      take(std::string_view(raw.data(), static_cast<std::size_t>(got)));
    }
  }
  opened.check_unchanged();
  PublishedFile published;
  published.path = file.rel;
  published.size = opened.size();
  published.sha256 = file_digest.finish_hex();
  return published;
}

}  // namespace

std::string chunk_url(const std::string& raw_sha256) {
  return "chunks/" + raw_sha256.substr(0, 2) + "/" + raw_sha256 + ".zst";
}

std::vector<PublishedFile> publish_chunks(const platform::HeldFolder& client,
                                          const std::vector<ClientFile>& files,
                                          const std::string& out_dir,
                                          const ChunkingChoice& chunking, int level,
                                          ChunkStats& stats, bool write_objects) {
  ChunkPipeline pipeline(out_dir, level, stats, write_objects);
  std::vector<PublishedFile> published;
  std::vector<std::vector<std::string>> digests(files.size());
  published.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    published.push_back(cut_file(client, files[i], chunking, pipeline, digests[i]));
  }
  pipeline.drain();
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (const std::string& digest : digests[i]) {
      published[i].chunks.push_back(pipeline.record(digest));
    }
  }
  return published;
}

}  // namespace quor::publish
