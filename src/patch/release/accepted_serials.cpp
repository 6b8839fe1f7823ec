#include "patch/release/accepted_serials.h"

#include <algorithm>

#include "common/json.h"

namespace quor::patch {
namespace {

constexpr const char* kRecordName = "release_serials.json";
// A record holds one number per release key; anything larger is not one we wrote.
constexpr std::uint64_t kMaxRecordBytes = 1 << 20;
// The lock is held for one read and one small write; a launcher that holds it longer is stuck.
constexpr int kRecordLockWaitMs = 10000;

std::string record_lock_path() { return platform::data_dir() + "/locks/release_serials.lock"; }

std::string cannot_record(const std::string& why) {
  return "Cannot record the serial of release.json (" + why + "): " + accepted_serials_path();
}

// What has the record's name, looked at as it is (a link is described, never followed).
std::string what_is_in_the_way(const platform::FolderEntry& entry) {
  if (entry.kind == platform::EntryKind::folder) return "a folder";
  if (platform::is_symbolic_link(accepted_serials_path())) return "a link";
  return "something other than a file";
}

}  // namespace

std::string accepted_serials_path() { return platform::data_dir() + "/" + kRecordName; }

AcceptedSerials accepted_serials_from_text(const std::string& text) {
  AcceptedSerials serials;
  Json root;
  std::string ignored;
  serials.state = AcceptedSerials::State::damaged;
  if (!parse_json(text, root, ignored) || !root.is_object()) return serials;
  for (const auto& [key, serial] : root.items()) {
    if (!serial.is_number_unsigned()) {
      serials.by_key.clear();  // nothing of a damaged record is known
      return serials;
    }
    serials.by_key[key] = serial.get<std::uint64_t>();
  }
  serials.state = AcceptedSerials::State::known;
  return serials;
}

std::string accepted_serials_text(const AcceptedSerials& serials) {
  Json root = Json::object();
  for (const auto& [key, serial] : serials.by_key) root[key] = serial;
  return root.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

AcceptedSerials read_accepted_serials() {
  const std::string folder_path = platform::data_dir();
  AcceptedSerials serials;
  platform::HeldFolder folder;
  if (!folder.open(folder_path)) {
    // No data folder at all has no record in it; one that cannot be opened may hold any.
    if (platform::path_exists(folder_path)) serials.state = AcceptedSerials::State::damaged;
    return serials;
  }
  platform::FolderEntry entry;
  if (!folder.entry(kRecordName, entry)) return serials;
  if (entry.kind != platform::EntryKind::file) {
    serials.state = AcceptedSerials::State::in_the_way;
    serials.in_the_way = what_is_in_the_way(entry);
    return serials;
  }
  std::string text;
  if (!platform::read_file_inside(folder_path, kRecordName, text, kMaxRecordBytes)) {
    // There but not readable (or too large): what it said is unknown, not absent.
    serials.state = AcceptedSerials::State::damaged;
    return serials;
  }
  return accepted_serials_from_text(text);
}

std::string lock_accepted_serials(platform::FileLock& lock) {
  const std::string path = record_lock_path();
  platform::create_directory(platform::data_dir() + "/locks");
  switch (lock.acquire(path, kRecordLockWaitMs)) {
    case platform::FileLock::Outcome::acquired:
      return {};
    case platform::FileLock::Outcome::busy:
      return cannot_record("another launcher holds the record");
    case platform::FileLock::Outcome::unavailable:
      break;
  }
  return cannot_record("the record cannot be locked against other launchers");
}

std::string record_accepted_serial(AcceptedSerials& serials, const std::string& key,
                                   std::uint64_t serial) {
  std::uint64_t& recorded = serials.by_key[key];
  recorded = std::max(recorded, serial);
  std::uint32_t error = 0;
  if (!platform::write_shared_file_atomically(accepted_serials_path(),
                                              accepted_serials_text(serials), error)) {
    return cannot_record(platform::describe_os_error(error));
  }
  serials.state = AcceptedSerials::State::known;
  return {};
}

}  // namespace quor::patch
