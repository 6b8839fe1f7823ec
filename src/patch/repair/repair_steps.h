#pragma once
// The steps of the repair stage, one file each: plan -> keep (what an interrupted run received) ->
// disk space -> deltas (files rebuilt from the previous release) -> reuse -> fetch -> apply. Kept
// pieces stay where they are; a file a delta rebuilt takes its staging file's place whole; reused
// and downloaded chunks are written straight into their places in the staging files (see
// staging_files.h); apply only syncs, checks and moves the finished files.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "patch/chunking/content_chunker.h"
#include "patch/repair/chunk_object.h"
#include "patch/repair/file_delta.h"
#include "patch/verify/file_list.h"
#include "patch/stages.h"
#include "platform/platform.h"

namespace quor::patch {

struct FilePlan {
  std::string path;          // relative, as listed
  std::string staging_name;  // its file in the staging folder (staging_file_name)
  std::uint64_t size = 0;
  std::string sha256;
  std::vector<ChunkRef> chunks;  // in file order
  bool player_file = false;      // installed only where nothing has its name (FileEntry)
  std::optional<FileDelta> delta;  // from the previous release, when the manifest offers one
};

// One place a chunk's bytes go: slot `slot` of file `file`, at byte `offset` of it.
struct ChunkPlace {
  std::uint32_t file = 0;
  std::uint32_t slot = 0;
  std::uint64_t offset = 0;
};

// A distinct chunk of the repair and every place that uses it.
struct PlannedChunk {
  ChunkRef ref;  // the last record listed under this digest
  std::vector<ChunkPlace> places;
};

// A file of the client folder whose old bytes are cut for chunks: its listed path, and how many of
// its bytes are read at most, the size the release or the record of installed files gave it (a
// file made larger since, or one without end, is read no further).
struct OldFile {
  std::string path;
  std::uint64_t size = 0;
};

struct RepairPlan {
  std::vector<FilePlan> files;  // dirty files in list order
  // Each distinct chunk once, in the order of its first use: downloading in that order completes
  // the files one after the other, so most are hashed from memory and leave the worker early.
  std::vector<PlannedChunk> chunks;
  std::unordered_map<std::string, std::size_t> chunk_index;  // digest -> position in `chunks`
  // How the release cut its files, when the manifest says so in a way this launcher knows: the
  // bytes already here are then cut the same way and reused wherever they lie.
  std::optional<ChunkingParameters> content_chunks;
  // With content-defined chunks, every file whose old bytes are cut: each file being rebuilt (up
  // to the larger of its listed size and the size the record says was installed), then the files
  // installed here before that the release no longer lists (a renamed or moved file is found
  // there whole), up to their recorded size.
  std::vector<OldFile> seeds;
};

// The manifest's "chunking" member, when it names this launcher's content-defined chunker with
// sizes within their limits; nothing otherwise (absent, another method, wrong types).
std::optional<ChunkingParameters> content_chunking_of(const Json& manifest);

inline constexpr std::uint64_t kMaxReusedChunkSize = 16ull * 1024 * 1024;

struct StagingFiles;

// The folders a repair works in, held open from the first look at the staging folder to the last
// replace: whatever their names lead to meanwhile, every file of the repair is staged, checked and
// moved inside them.
struct RepairFolders {
  platform::HeldFolder client;
  platform::HeldFolder staging;  // the client folder's staging folder, private to the player
};

// Maps every dirty file to its chunks; refuses while the game runs (unless the run only checks).
// False when the run ended.
bool plan_repair(RunState& run, VerifyOutcome& verified, RepairPlan& plan);

// Staging files an interrupted run left for this run's files: staging name -> size on disk.
using KeptStaging = std::unordered_map<std::string, std::uint64_t>;

// Before anything is staged: opens the client folder and its staging folder (made when missing,
// private to the player), keeps there only the staging files of planned files (plain files of the
// player's own) and removes everything else. False when the run ended.
bool open_staging_folder(RunState& run, const RepairPlan& plan, RepairFolders& folders,
                         KeptStaging& kept);

// Each slot of a kept staging file whose bytes match its chunk counts as received: the chunk is
// marked in `obtained` and fills its other places, and the slot's size is added to `saved_bytes`.
// The compressed sizes of the chunks so obtained become the run's `bytes_resumed`.
void take_kept_chunks(RunState& run, const RepairPlan& plan, const KeptStaging& kept,
                      StagingFiles& staging, std::vector<std::uint8_t>& obtained,
                      std::uint64_t& saved_bytes);

// Ends the run with "Not enough disk space in ..." when what the staging files still need does not
// fit on the client folder's file system. False when the run ended.
bool check_disk_space(RunState& run, const RepairPlan& plan, StagingFiles& staging);
// The space the planned files take once written, nothing staged yet: what check_disk_space asks
// of a first repair.
std::uint64_t disk_space_for(const RepairPlan& plan);

// Rebuilds each file whose delta the manifest offers from exactly the old bytes the check found
// (VerifyOutcome::found) from that delta, before any old byte is reused or any chunk downloaded:
// the deltas are downloaded through the run's session and request window, each checked against
// its digest and applied (delta_apply.h); a file so rebuilt has every slot written, and a chunk
// none but such files need is marked in `obtained`. A file whose delta is missing, damaged or
// does not rebuild it is left as it was, for its chunks. `downloaded` receives the delta bytes
// received. False only when the run was cancelled (and has ended).
bool patch_from_deltas(RunState& run, const RepairPlan& plan, const VerifyOutcome& verified,
                       StagingFiles& staging, std::vector<std::uint8_t>& obtained,
                       std::uint64_t& saved_bytes, std::uint64_t& downloaded);

// Writes every chunk found in the old bytes into its places; marks it in `obtained` (one flag per
// planned chunk) and adds its size to `saved_bytes` for each place it fills. With content-defined
// chunks the old bytes of every seed are cut as the release cut its files and each piece is taken
// wherever the release lists it; otherwise a chunk is taken where it sits unchanged at the same
// offset of the old file. Every old file is reached from the held `client` folder, never through
// a link, and read only when it is a plain file.
// `staging` may be null: a check then only learns what a repair would find.
void reuse_old_chunks(RunState& run, const platform::HeldFolder& client, const RepairPlan& plan,
                      StagingFiles* staging, std::vector<std::uint8_t>& obtained,
                      std::uint64_t& saved_bytes);

// Reads each chunk still missing from a listed file that verification found intact and whose
// manifest entry lists that chunk, at the offset listed there (a file copied to a new path, an
// asset shared by two packs); taken only when its bytes match the chunk's digest. The files are
// reached as reuse_old_chunks reaches them, from the client folder the check held.
void reuse_intact_chunks(RunState& run, const RepairPlan& plan, const VerifyOutcome& verified,
                         StagingFiles* staging, std::vector<std::uint8_t>& obtained,
                         std::uint64_t& saved_bytes);

// Downloads every chunk not yet obtained into its places. False when the run ended. `downloaded`
// holds the bytes this repair received before (its deltas), and receives those and the
// compressed chunk bytes received, either way.
bool fetch_missing_chunks(RunState& run, const RepairPlan& plan, StagingFiles& staging,
                          const std::vector<std::uint8_t>& obtained, const VerifyOutcome& verified,
                          std::uint64_t saved_bytes, std::uint64_t& downloaded);

// Syncs, checks and moves every planned file into its folder inside the client folder, in plan
// order, renewing its stamp. False when the run ended.
bool apply_files(RunState& run, const RepairPlan& plan, StagingFiles& staging,
                 const platform::HeldFolder& client, StampTable& renewed);

}  // namespace quor::patch
