/*
 * Judges whether a manifest's delta offer, and a delta object itself, have a usable shape.
 * read_file_delta fills a FileDelta through the two member readers and yields nothing at the first
 * unusable member. is_delta_frame_for looks only at zstd framing and decompresses nothing, so a
 * true result says nothing about the content.
 */
#include "patch/repair/file_delta.h"

#include <zstd.h>

namespace quor::patch {
namespace {

bool read_digest(const Json& object, const char* name, std::string& digest) {
  const auto member = object.find(name);
  if (member == object.end() || !member->is_string()) return false;
  const std::string& text = member->get_ref<const std::string&>();
  if (text.size() != 64 || text.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return false;
  }
  digest = text;
  return true;
}

bool read_size(const Json& object, const char* name, std::uint64_t most, std::uint64_t& size) {
  const auto member = object.find(name);
  if (member == object.end() || !member->is_number_unsigned()) return false;
  // Stored before the bound is checked, so on false the caller may hold an oversized value and
  // must discard it, as read_file_delta does with its whole result.
  size = member->get<std::uint64_t>();
  return size <= most;
}

}  // namespace

std::optional<FileDelta> read_file_delta(const Json& element, std::uint64_t listed_size) {
  if (!element.is_object() || listed_size == 0 || listed_size > kMaxDeltaFileBytes) {
    return std::nullopt;
  }
  const auto member = element.find("delta");
  if (member == element.end() || !member->is_object()) return std::nullopt;
  const Json& delta = *member;
  FileDelta read;
  const auto url = delta.find("url");
  if (!read_digest(delta, "from", read.from) || !read_digest(delta, "sha256", read.sha256) ||
      !read_size(delta, "from_size", kMaxDeltaFileBytes, read.from_size) ||
      !read_size(delta, "size", kMaxDeltaBytes, read.size) || read.size == 0 ||
      url == delta.end() || !url->is_string() || url->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  read.url = url->get<std::string>();
  return read;
}

bool is_delta_frame_for(std::string_view object, std::uint64_t file_size) {
  const unsigned long long announced = ZSTD_getFrameContentSize(object.data(), object.size());
  if (announced == ZSTD_CONTENTSIZE_ERROR || announced == ZSTD_CONTENTSIZE_UNKNOWN ||
      announced != file_size) {
    return false;
  }
  // Measures the first frame alone: a 900-byte frame in a 1000-byte object gives 900, so trailing
  // bytes or a second frame are refused.
  const std::size_t frame = ZSTD_findFrameCompressedSize(object.data(), object.size());
  return !ZSTD_isError(frame) && frame == object.size();
}

}  // namespace quor::patch
