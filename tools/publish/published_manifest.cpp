/*
 * Turns the bytes of a manifest into typed lists of files and chunks, and throws at the first
 * thing found wrong. Parsing goes from the outside in: each element of the files array goes to the
 * file reader, which hands on each chunk, and the label passed along grows so that an error can
 * name the file and the chunk. The release is returned only after all its files have passed, so a
 * caller gets a whole one or none.
 */
#include "published_manifest.h"

#include "common/json.h"
#include "patch/repair/repair_steps.h"
#include "publish.h"

namespace quor::publish {
namespace {

// Upper-case hex is refused as well: the digest of a chunk is also its object's name, so it needs
// a single spelling.
bool is_digest(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::uint64_t size_member(const Json& object, const char* name, const std::string& what) {
  const auto member = object.find(name);
  // Negative numbers, fractions and numbers written as strings are refused here, before get()
  // could convert one of them.
  if (member == object.end() || !member->is_number_unsigned()) {
    throw PublishError(what + " has no " + name + " of its form");
  }
  return member->get<std::uint64_t>();
}

ListedChunk listed_chunk(const Json& element, const std::string& what) {
  if (!element.is_object() || !element.contains("sha256") || !is_digest(element["sha256"])) {
    throw PublishError(what + " has a chunk without a digest of its form");
  }
  ListedChunk chunk;
  chunk.sha256 = element["sha256"].get<std::string>();
  chunk.raw_size = size_member(element, "raw_size", what + ", chunk " + chunk.sha256 + ",");
  chunk.zst_size = size_member(element, "zst_size", what + ", chunk " + chunk.sha256 + ",");
  if (chunk.raw_size > patch::kMaxChunkRawSize) {
    throw PublishError(what + " has a chunk larger than launchers take: " + chunk.sha256);
  }
  return chunk;
}

ListedFile listed_file(const Json& element, const std::string& name) {
  if (!element.is_object() || !element.contains("path") || !element["path"].is_string()) {
    throw PublishError(name + " lists a file without a path");
  }
  ListedFile file;
  file.path = element["path"].get<std::string>();
  const std::string what = name + ", file " + file.path + ",";
  file.size = size_member(element, "size", what);
  if (!element.contains("sha256") || !is_digest(element["sha256"])) {
    throw PublishError(what + " has no sha256 of its form");
  }
  file.sha256 = element["sha256"].get<std::string>();
  const auto player = element.find("player_file");
  // A missing member, or one that is not a boolean, counts as false instead of failing the
  // manifest. The type is tested first because get<bool>() throws on other types.
  file.player_file = player != element.end() && player->is_boolean() && player->get<bool>();
  const auto chunks = element.find("chunks");
  if (chunks == element.end() || !chunks->is_array()) throw PublishError(what + " has no chunks");
  std::uint64_t total = 0;
  for (const Json& chunk : *chunks) {
    file.chunks.push_back(listed_chunk(chunk, what));
    total += file.chunks.back().raw_size;  // at most 2^26 a chunk: no overflow before the check
    // Stopping once the sum passes the size keeps it from growing further, and the check after the
    // loop then refuses the file. With size 100 and chunks of 60 and 60, the total is 120 and the
    // file is refused. An empty file passes with an empty chunk list.
    if (total > file.size) break;
  }
  if (total != file.size) throw PublishError(what + " has chunks that do not add up to its size");
  return file;
}

}  // namespace

ListedRelease parse_listed_release(const std::string& bytes, const std::string& name) {
  Json manifest;
  std::string error;
  if (!parse_json(bytes, manifest, error)) throw PublishError(name + " is not JSON: " + error);
  if (!manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_array()) {
    throw PublishError(name + " has no files array");
  }
  ListedRelease release;
  release.content_chunks = patch::content_chunking_of(manifest);
  for (const Json& element : manifest["files"]) release.files.push_back(listed_file(element, name));
  return release;
}

}  // namespace quor::publish
