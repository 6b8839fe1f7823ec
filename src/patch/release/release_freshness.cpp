#include "patch/release/release_freshness.h"

#include <atomic>
#include <chrono>

#include "common/hex.h"
#include "common/utc_time.h"
#include "patch/release/service_settings.h"
#include "platform/platform.h"

namespace quor::patch {
namespace {

// A record holds one number per release key; anything larger is not one we wrote.
constexpr std::uint64_t kMaxRecordBytes = 1 << 20;

std::atomic<bool> clock_installed{false};
std::atomic<std::int64_t> installed_now{0};

std::string release_key_hex() {
  const auto& key = service_settings().release_public_key;
  return to_hex_lower(key.data(), key.size());
}

std::string older_than_accepted(const std::string& what, std::uint64_t accepted) {
  return "SECURITY ERROR: release.json is older than a release this launcher already accepted (" +
         what + " < " + std::to_string(accepted) + ").";
}

std::string expired(std::int64_t expires) {
  return "SECURITY ERROR: release.json expired on " + format_utc_minute(expires) +
         ". If your computer's clock is right, the realm's patch service has not been refreshed.";
}

// The serial check against what was accepted before; empty when the release passes.
std::string compare_with_accepted(const ReleaseFreshness& freshness, const AcceptedSerials& serials,
                                  const std::string& key) {
  if (serials.state == AcceptedSerials::State::damaged) {
    if (freshness.has_serial) return {};
    return "SECURITY ERROR: the record of accepted releases (" + accepted_serials_path() +
           ") cannot be read, and release.json carries no serial to compare with it.";
  }
  const auto accepted = serials.by_key.find(key);
  if (accepted == serials.by_key.end()) return {};
  // A release without a serial after one with a serial is a step back in form, as old as any.
  if (!freshness.has_serial) return older_than_accepted("no serial", accepted->second);
  if (freshness.serial < accepted->second) {
    return older_than_accepted("serial " + std::to_string(freshness.serial), accepted->second);
  }
  return {};
}

}  // namespace

std::string read_release_freshness(const Json& release, ReleaseFreshness& freshness) {
  freshness = ReleaseFreshness{};
  if (!release.is_object()) return {};
  const auto serial = release.find("serial");
  if (serial != release.end()) {
    if (!serial->is_number_unsigned()) {
      return "SECURITY ERROR: release.json has a serial that is not a whole number of 0 or more: " +
             serial->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    freshness.has_serial = true;
    freshness.serial = serial->get<std::uint64_t>();
  }
  const auto expires = release.find("expires");
  if (expires != release.end()) {
    std::int64_t when = 0;
    if (!expires->is_string() || !parse_rfc3339(expires->get<std::string>(), when)) {
      return "SECURITY ERROR: release.json has an expiry that is not an RFC 3339 time: " +
             expires->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    freshness.has_expiry = true;
    freshness.expires = when;
  }
  return {};
}

std::string accepted_serials_path() { return platform::data_dir() + "/release_serials.json"; }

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

AcceptedSerials read_accepted_serials() {
  const std::string path = accepted_serials_path();
  std::string text;
  if (platform::read_file(path, text, kMaxRecordBytes)) return accepted_serials_from_text(text);
  AcceptedSerials serials;
  // There but not readable (or too large): what it said is unknown, not absent.
  if (platform::path_exists(path)) serials.state = AcceptedSerials::State::damaged;
  return serials;
}

void write_accepted_serials(const AcceptedSerials& serials) {
  Json root = Json::object();
  for (const auto& [key, serial] : serials.by_key) root[key] = serial;
  platform::write_file_atomically(accepted_serials_path(), root.dump() + "\n");
}

std::string accept_release_freshness(const Json& release) {
  ReleaseFreshness freshness;
  std::string failure = read_release_freshness(release, freshness);
  if (!failure.empty()) return failure;
  const std::string key = release_key_hex();
  AcceptedSerials serials = read_accepted_serials();
  failure = compare_with_accepted(freshness, serials, key);
  if (!failure.empty()) return failure;
  if (freshness.has_expiry && release_clock_now() > freshness.expires + kExpiryToleranceSeconds) {
    return expired(freshness.expires);
  }
  if (!freshness.has_serial) return {};
  const bool damaged = serials.state == AcceptedSerials::State::damaged;
  if (damaged) serials = AcceptedSerials{};
  const auto accepted = serials.by_key.find(key);
  if (!damaged && accepted != serials.by_key.end() && accepted->second == freshness.serial) {
    return {};  // the same release again: nothing to record
  }
  serials.by_key[key] = freshness.serial;
  write_accepted_serials(serials);
  return {};
}

std::int64_t release_clock_now() {
  if (clock_installed.load()) return installed_now.load();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace testing {

ScopedReleaseClock::ScopedReleaseClock(std::int64_t unix_seconds) {
  installed_now = unix_seconds;
  clock_installed = true;
}

ScopedReleaseClock::~ScopedReleaseClock() { clock_installed = false; }

}  // namespace testing

}  // namespace quor::patch
