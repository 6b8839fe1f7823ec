// The stamp cache is read at the start of every run, and a player's cache can hold the stamps of
// several client folders: the fast path must not pay for building all of it. simdjson validates
// the whole document and only this folder's stamps become records; a document it refuses is left
// to the writer's parser, so both always agree.
#include <simdjson.h>

#include <utility>

#include "patch/install_state.h"
#include "platform/platform.h"

namespace quor::patch {
namespace {

constexpr std::uint64_t kMaxStampCacheBytes = 512ull * 1024 * 1024;
// Below the depth the writer's parser accepts: a cache refused for its depth here is read by that
// parser, which then decides.
constexpr std::size_t kFastReaderDepth = kMaxJsonDepth / 2;

const char* json_type_name(const simdjson::dom::element& value) {
  switch (value.type()) {
    case simdjson::dom::element_type::ARRAY: return "array";
    case simdjson::dom::element_type::OBJECT: return "object";
    case simdjson::dom::element_type::STRING: return "string";
    case simdjson::dom::element_type::BOOL: return "boolean";
    case simdjson::dom::element_type::NULL_VALUE: return "null";
    default: return "number";
  }
}

// The same exception the JSON library raises for these documents, so callers see one error
// type whichever parser read the file.
[[noreturn]] void throw_type_error(int id, const std::string& what) {
  throw Json::type_error::create(id, what, nullptr);
}

// The last member of that name counts, as with the JSON library.
bool find_member(const simdjson::dom::object& object, std::string_view key,
                 simdjson::dom::element& out) {
  bool found = false;
  for (const simdjson::dom::key_value_pair field : object) {
    if (field.key == key) {
      out = field.value;
      found = true;
    }
  }
  return found;
}

std::uint64_t number_member(const simdjson::dom::object& stamp, std::string_view key) {
  simdjson::dom::element value;
  if (!find_member(stamp, key, value)) return 0;
  std::uint64_t unsigned_number = 0;
  std::int64_t signed_number = 0;
  double floating = 0;
  if (value.get(unsigned_number) == simdjson::SUCCESS) return unsigned_number;
  if (value.get(signed_number) == simdjson::SUCCESS) {
    return static_cast<std::uint64_t>(signed_number);
  }
  if (value.get(floating) == simdjson::SUCCESS) return truncate_to_u64(floating);
  throw_type_error(302, std::string("type must be number, but is ") + json_type_name(value));
}

std::string string_member(const simdjson::dom::object& stamp, std::string_view key) {
  simdjson::dom::element value;
  if (!find_member(stamp, key, value)) return {};
  std::string_view text;
  if (value.get(text) != simdjson::SUCCESS) {
    throw_type_error(302, std::string("type must be string, but is ") + json_type_name(value));
  }
  return std::string(text);
}

}  // namespace

StampTable read_folder_stamps(const std::string& client_dir) {
  std::string text;
  if (!platform::read_file(file_index_path(), text, kMaxStampCacheBytes)) return {};
  return folder_stamps_from_text(std::move(text), client_dir);
}

StampTable folder_stamps_from_text(std::string text, const std::string& client_dir) {
  // The parser reads a little past the end of its input; room for that saves copying the text.
  const std::size_t length = text.size();
  text.resize(length + simdjson::SIMDJSON_PADDING);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.allocate(length, kFastReaderDepth) != simdjson::SUCCESS ||
      parser.parse(text.data(), length, false).get(root) != simdjson::SUCCESS) {
    // The two parsers disagree on a few texts the launcher never writes (a byte-order mark, bytes
    // after a NUL, integers beyond 64 bits, deep nesting). The writer's parser reads the file
    // again at the end of the run, so its reading is the one that counts.
    text.resize(length);
    Json index = stamp_cache_from_text(text);
    return load_stamp_table(folder_stamps(index, client_dir));
  }
  if (root.is_null()) return {};
  if (!root.is_object()) {
    throw_type_error(305, std::string("cannot use operator[] with a string argument with ") +
                              json_type_name(root));
  }
  simdjson::dom::object folders;
  simdjson::dom::element folder_value;
  simdjson::dom::object folder;
  if (root.get(folders) != simdjson::SUCCESS || !find_member(folders, client_dir, folder_value) ||
      folder_value.get(folder) != simdjson::SUCCESS) {
    return {};
  }
  StampTable table;
  table.reserve(folder.size());
  for (const simdjson::dom::key_value_pair member : folder) {
    simdjson::dom::object stamp;
    if (member.value.get(stamp) != simdjson::SUCCESS) continue;
    FileStamp entry;
    entry.size = number_member(stamp, "size");
    entry.mtime = number_member(stamp, "mtime");
    entry.sha256 = string_member(stamp, "sha256");
    table[std::string(member.key)] = std::move(entry);
  }
  return table;
}

void save_renewed_stamps(const std::string& client_dir, bool full_check,
                         const StampTable& renewed) {
  Json index = read_stamp_cache(full_check);
  Json& folder = folder_stamps(index, client_dir);
  for (const auto& [path, stamp] : renewed) {
    folder[path] = make_stamp(stamp.size, stamp.mtime, stamp.sha256);
  }
  write_stamp_cache(index);
}

}  // namespace quor::patch
