#include "patch/repair/delta_apply.h"

#include <zstd.h>

#include <algorithm>
#include <new>

#include "patch/repair/file_delta.h"
#include "patch/sha256.h"

namespace quor::patch {
namespace {

// The digest is taken in pieces of this size: some platforms' digests take 32-bit lengths.
constexpr std::size_t kDigestPiece = 64u * 1024 * 1024;

ZSTD_DCtx* context_of(void* context) { return static_cast<ZSTD_DCtx*>(context); }

// Opens the old file as the check found it and maps it.
DeltaOutcome map_old_file(const platform::HeldFolder& client, const FileStamp& found,
                          const std::string& path, platform::FileMapping& old) {
  platform::FolderTree folders(client);
  platform::FileReader reader;
  platform::FileInfo info;
  if (folders.open(path, reader) != platform::ReadFailure::none || !reader.info(info) ||
      info.size != found.size || info.mtime != found.mtime) {
    return DeltaOutcome::old_file_changed;
  }
  if (!old.map_for_reading(reader) || old.size() != found.size) return DeltaOutcome::no_room;
  return DeltaOutcome::applied;
}

}  // namespace

DeltaDecoder::DeltaDecoder() : context_(ZSTD_createDCtx()) {
  if (context_ == nullptr) throw std::bad_alloc();
}

DeltaDecoder::~DeltaDecoder() { ZSTD_freeDCtx(context_of(context_)); }

DeltaOutcome DeltaDecoder::decode(std::string_view delta, const platform::FileMapping& old,
                                  platform::FileMapping& output, std::string& digest) {
  digest.clear();
  unsigned char* out = output.writable_data();
  const std::uint64_t size = output.size();
  if (out == nullptr || !is_delta_frame_for(delta, size)) return DeltaOutcome::undecodable;
  ZSTD_DCtx* dctx = context_of(context_);
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  // The prefix is referenced, never copied: its pages are read as the frame's matches reach them.
  if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, kMaxDeltaWindowLog)) ||
      ZSTD_isError(ZSTD_DCtx_refPrefix(dctx, old.data(), static_cast<std::size_t>(old.size())))) {
    return DeltaOutcome::undecodable;
  }
  Sha256Stream stream;
  sha256_update(stream, "", 0);  // made before the touch: nothing inside it allocates
  std::size_t written = 0;
  const bool touched = platform::touch_mapped_memory([&] {
    written = ZSTD_decompressDCtx(dctx, out, static_cast<std::size_t>(size), delta.data(),
                                  delta.size());
    if (ZSTD_isError(written) || written != size) return;
    for (std::uint64_t at = 0; at < size; at += kDigestPiece) {
      sha256_update(stream, out + at,
                    static_cast<std::size_t>(std::min<std::uint64_t>(kDigestPiece, size - at)));
    }
  });
  if (!touched) {
    // Left where the fault stopped it: a fresh decoder for the next delta.
    ZSTD_DCtx* fresh = ZSTD_createDCtx();
    if (fresh != nullptr) {
      ZSTD_freeDCtx(dctx);
      context_ = fresh;
    }
    return DeltaOutcome::fault;
  }
  if (ZSTD_isError(written) || written != size) return DeltaOutcome::undecodable;
  digest = sha256_finish_hex(stream);
  return digest.empty() ? DeltaOutcome::other_bytes : DeltaOutcome::applied;
}

std::string delta_output_name(const FilePlan& file) { return file.staging_name + ".delta"; }

DeltaOutcome apply_file_delta(const platform::HeldFolder& client, const FileStamp& found,
                              std::string_view delta_object, const FilePlan& file,
                              const platform::HeldFolder& staging, DeltaDecoder& decoder,
                              platform::FileIdentity& identity) {
  platform::FileMapping old;
  DeltaOutcome outcome = map_old_file(client, found, file.path, old);
  if (outcome != DeltaOutcome::applied) return outcome;
  const std::string name = delta_output_name(file);
  platform::FileIdentity made;
  if (!staging.create_file(name, file.size, made)) return DeltaOutcome::no_room;
  std::string digest;
  {
    platform::FileMapping output;
    outcome = output.map_for_writing(staging, name, made, file.size)
                  ? decoder.decode(delta_object, old, output, digest)
                  : DeltaOutcome::no_room;
    if (outcome == DeltaOutcome::applied && digest != file.sha256) {
      outcome = DeltaOutcome::other_bytes;
    }
    if (outcome == DeltaOutcome::applied && !output.write_back()) outcome = DeltaOutcome::fault;
  }  // unmapped: Windows moves no file that has a view
  platform::HeldFile held;
  std::uint32_t error = 0;
  if (outcome == DeltaOutcome::applied &&
      !(held.open(staging, name, made) && held.move_to(staging, file.staging_name, &error))) {
    outcome = DeltaOutcome::no_room;
  }
  if (outcome != DeltaOutcome::applied) {
    held.close();
    staging.remove(name);
    return outcome;
  }
  identity = made;
  return outcome;
}

}  // namespace quor::patch
