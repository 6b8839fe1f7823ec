// The publisher's reading of a manifest its tree already serves (for a dry run's comparison), for
// any input: a manifest is read whole or refused with a PublishError, never thrown over or read
// in part; what is read holds together (digests of their form, chunks that add up to each file);
// and the patch-day count over it stays within the release: a new install downloads every
// distinct chunk once, and a client that holds the release itself downloads no more than that.
// The chunk and delta objects prune and upload read from it are tree paths, or it is refused.
// The first byte picks the chunk objects' tree: none, or the scratch folder with one object in it.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "harness.h"
#include "kept_releases.h"
#include "patch_day.h"
#include "publish.h"
#include "published_manifest.h"

namespace {

using quor::fuzz::require;
namespace publish = quor::publish;

bool is_digest(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

void check_release(const publish::ListedRelease& release) {
  std::set<std::string> digests;
  std::uint64_t bytes = 0;
  for (const publish::ListedFile& file : release.files) {
    require(is_digest(file.sha256), "a file read has a digest of its form");
    std::uint64_t total = 0;
    for (const publish::ListedChunk& chunk : file.chunks) {
      require(is_digest(chunk.sha256), "a chunk read has a digest of its form");
      total += chunk.raw_size;
      if (digests.insert(chunk.sha256).second) bytes += chunk.zst_size;
    }
    require(total == file.size, "a file's chunks add up to its size");
  }
  (void)bytes;  // the compressed size a digest counts with is the last one listed
  const std::string tree = quor::fuzz::scratch_dir();
  const publish::PatchDayCost fresh = publish::patch_day_cost({}, release, tree);
  require(fresh.chunks == digests.size(), "a new install downloads each distinct chunk once");
  const publish::PatchDayCost again = publish::patch_day_cost(release, release, tree);
  require(again.chunks <= fresh.chunks && again.bytes <= fresh.bytes,
          "a client holding the release downloads no more than a new install");
}

// What prune keeps and upload copies for a manifest: refused whole with a PublishError, or tree
// paths only, never an empty one, one from the root or an address elsewhere.
void check_objects_named(const std::string& text) {
  std::set<std::string> named;
  try {
    named = publish::manifest_objects_named(text, "manifest.json");
  } catch (const publish::PublishError&) {
    return;
  }
  for (const std::string& path : named) {
    require(!path.empty() && path.front() != '/', "an object named is a path inside the tree");
    require(path.rfind("http://", 0) != 0 && path.rfind("https://", 0) != 0,
            "an object named elsewhere is no object of the tree");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // One chunk object in the tree ("abc"), so that reading old bytes back meets one that is
  // there; the other digests name none.
  const std::string folder = quor::fuzz::scratch_dir() + "/chunks/ba";
  const std::string object =
      folder + "/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.zst";
  if (data[0] % 2 == 1) {
    std::filesystem::create_directories(folder);
    std::ofstream(object, std::ios::binary)
        << std::string("\x28\xb5\x2f\xfd\x00\x58\x19\x00\x00\x61\x62\x63", 12);
  } else {
    std::error_code ignored;
    std::filesystem::remove(object, ignored);
  }
  const std::string text = quor::fuzz::input_text(data + 1, size - 1);
  check_objects_named(text);
  publish::ListedRelease release;
  try {
    release = publish::parse_listed_release(text, "manifest.json");
  } catch (const publish::PublishError&) {
    return 0;
  }
  check_release(release);
  return 0;
}
