// The manifest as the verification stage reads it, in both forms the service offers: plain
// (manifest.json, its signature detached) or compressed (manifest.json.zst, decompressed to the
// size the release announces, with the plain form as the fallback). The first input byte picks
// the form; the rest is the manifest. A list that is accepted names only safe paths and adds up;
// a refusal says why; a member of the wrong type ends a run with the library's type error. The
// optional "chunking" member is read without ever failing, and is taken only with sizes the
// chunker can cut with. A "player_file" member is true, false or refused.
#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "fake_service.h"
#include "file_list_rules.h"
#include "harness.h"
#include "patch/chunking/content_chunker.h"
#include "patch/verify/file_list.h"
#include "patch/repair/repair_steps.h"

namespace {

using quor::Json;
using quor::fuzz::FakeService;
using quor::fuzz::require;
namespace patch = quor::patch;

constexpr const char* kClientDir = "/games/Dravelin";

std::string compressed(const std::string& bytes) {
  std::string frame(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t length = ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), 1);
  require(!ZSTD_isError(length), "the fuzz target can compress its manifest");
  frame.resize(length);
  return frame;
}

// The release members a service sets for each form.
Json release_for(bool compressed_form, const std::string& manifest) {
  if (!compressed_form) return Json{{"manifest_url", "manifest.json"}};
  return Json{{"manifest_zst_url", "manifest.json.zst"},
              {"manifest_raw_size", manifest.size()},
              {"manifest_sig", FakeService::signature()}};
}

bool is_known_refusal(const std::string& error) {
  for (const char* start :
       {"Invalid manifest schema", "Unsafe manifest path rejected: ",
        "Duplicate manifest path rejected: ", "Reserved manifest path rejected: ",
        "Manifest path inside a listed file rejected: ", "Malformed JSON in manifest.json",
        "Manifest member player_file is not true or false: ",
        "Failed fetching manifest.json"}) {
    if (quor::starts_with(error, start)) return true;
  }
  return false;
}

// A file is the player's when the manifest lists it with "player_file": true, or when it is the
// game's settings file, and never otherwise.
void require_player_files_as_listed(const Json& manifest,
                                    const std::vector<patch::FileEntry>& entries) {
  const Json& files = manifest.at("files");
  require(files.size() == entries.size(), "one entry per listed file");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto member = files[i].find("player_file");
    const bool said = member != files[i].end() && member->get<bool>();
    const bool settings = quor::fuzz::windows_file_key(entries[i].path) == U"setting.ini";
    require(entries[i].player_file == (said || settings),
            "a file is the player's when it is listed so or is the game's settings file");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FakeService& service = *new FakeService;
  if (size == 0) return 0;
  const bool compressed_form = (data[0] & 1) != 0;
  const std::string manifest = quor::fuzz::input_text(data + 1, size - 1);
  service.forget_all();
  service.serve("manifest.json", manifest);
  if (compressed_form) service.serve("manifest.json.zst", compressed(manifest));

  std::vector<patch::FileEntry> entries;
  std::uint64_t total = 0;
  Json loaded_manifest;
  bool manifest_loaded = false;
  std::string error;
  try {
    if (patch::load_file_list(nullptr, {FakeService::base_url()},
                              release_for(compressed_form, manifest), kClientDir, entries, total,
                              loaded_manifest, manifest_loaded, error)) {
      require(manifest_loaded, "a list read from the manifest says so");
      quor::fuzz::require_sound_file_list(entries, total, kClientDir);
      require_player_files_as_listed(loaded_manifest, entries);
    } else {
      require(is_known_refusal(error), "a refused manifest says why");
    }
  } catch (const Json::type_error&) {
    // A member of the wrong type: the sync runner reports the library's message.
  }
  if (manifest_loaded) {
    const auto sizes = patch::content_chunking_of(loaded_manifest);
    require(!sizes || patch::chunking_parameters_problem(*sizes).empty(),
            "only usable chunk sizes are taken from the manifest");
  }
  return 0;
}
