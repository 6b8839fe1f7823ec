#include "chunk_publisher.h"

#include <algorithm>
#include <fstream>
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
  ChunkPipeline(std::string out_dir, int level, ChunkStats& stats)
      : out_dir_(std::move(out_dir)), helper_(level), caller_(level), stats_(stats) {}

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
    write_file_atomically(out_dir_ + "/" + chunk_url(chunk.sha256), chunk.bytes);
    ++stats_.objects_written;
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
  std::map<std::string, ChunkRecord> records_;
  std::set<std::string> in_flight_;
  std::optional<std::future<Compressed>> helper_task_;
};

// Reads a listed file exactly as large as it was listed: the reader of its chunks asks for bytes
// until the listed size is read, and a file that shrank or grew meanwhile is refused.
class ListedFile {
 public:
  explicit ListedFile(const ClientFile& file)
      : file_(file), stream_(file.full, std::ios::binary), unread_(file.size) {
    if (!stream_) throw PublishError("cannot open " + file.full);
  }

  // Up to `length` bytes into `into`; fewer only once the listed size is read.
  long long read(char* into, std::size_t length) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, unread_));
    stream_.read(into, static_cast<std::streamsize>(want));
    if (stream_.bad()) throw PublishError("cannot read " + file_.full);
    if (static_cast<std::size_t>(stream_.gcount()) != want) changed();
    unread_ -= want;
    return static_cast<long long>(want);
  }

  // A file that grew after it was listed would be published with a wrong size.
  void check_nothing_follows() {
    char extra = 0;
    stream_.read(&extra, 1);
    if (stream_.gcount() != 0) changed();
  }

 private:
  [[noreturn]] void changed() {
    throw PublishError("file changed while it was being published: " + file_.full);
  }

  const ClientFile& file_;
  std::ifstream stream_;
  std::uint64_t unread_;
};

// Cuts one file, feeding the pipeline; returns the file's digest and its chunk digests in order.
// At most one largest chunk and one read block are held at a time.
PublishedFile cut_file(const ClientFile& file, const ChunkingChoice& chunking,
                       ChunkPipeline& pipeline, std::vector<std::string>& chunk_digests) {
  ListedFile listed(file);
  Sha256 file_digest;
  const auto take = [&](std::string_view piece) {
    file_digest.update(piece.data(), piece.size());
    std::string digest = sha256_hex(piece);
    pipeline.add(digest, std::string(piece));
    chunk_digests.push_back(std::move(digest));
  };
  const auto read = [&](char* into, std::size_t length) { return listed.read(into, length); };
  if (chunking.content_defined) {
    patch::cut_stream(read, chunking.content_chunks, take);
  } else {
    std::string raw(static_cast<std::size_t>(std::min(chunking.chunk_size, file.size)), '\0');
    for (long long got; (got = listed.read(raw.data(), raw.size())) > 0;) {
      take(std::string_view(raw.data(), static_cast<std::size_t>(got)));
    }
  }
  listed.check_nothing_follows();
  PublishedFile published;
  published.path = file.rel;
  published.size = file.size;
  published.sha256 = file_digest.finish_hex();
  return published;
}

}  // namespace

std::string chunk_url(const std::string& raw_sha256) {
  return "chunks/" + raw_sha256.substr(0, 2) + "/" + raw_sha256 + ".zst";
}

std::vector<PublishedFile> publish_chunks(const std::vector<ClientFile>& files,
                                          const std::string& out_dir,
                                          const ChunkingChoice& chunking, int level,
                                          ChunkStats& stats) {
  ChunkPipeline pipeline(out_dir, level, stats);
  std::vector<PublishedFile> published;
  std::vector<std::vector<std::string>> digests(files.size());
  published.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    published.push_back(cut_file(files[i], chunking, pipeline, digests[i]));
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
