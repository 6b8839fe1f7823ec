// The manifest's optional "chunking" member: {"method": "quor-fastcdc-2020-v2", "min": n, "avg": n,
// "max": n}. Launchers that do not know it read the rest of the manifest as always; this one uses
// it only to find reusable bytes, so anything it cannot use is passed over, never an error.
#include "patch/repair/repair_steps.h"

namespace quor::patch {
namespace {

bool read_size(const Json& member, const char* name, std::uint32_t& size) {
  const auto found = member.find(name);
  if (found == member.end() || !found->is_number_unsigned()) return false;
  const auto value = found->get<std::uint64_t>();
  if (value > 0xffffffffu) return false;
  size = static_cast<std::uint32_t>(value);
  return true;
}

}  // namespace

std::optional<ChunkingParameters> content_chunking_of(const Json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  const auto member = manifest.find("chunking");
  if (member == manifest.end() || !member->is_object()) return std::nullopt;
  const auto method = member->find("method");
  if (method == member->end() || !method->is_string() ||
      method->get<std::string>() != kContentChunkingMethod) {
    return std::nullopt;
  }
  ChunkingParameters sizes;
  if (!read_size(*member, "min", sizes.min_size) || !read_size(*member, "avg", sizes.avg_size) ||
      !read_size(*member, "max", sizes.max_size) || !chunking_parameters_problem(sizes).empty()) {
    return std::nullopt;
  }
  return sizes;
}

}  // namespace quor::patch
