#include "patch/release/release_freshness.h"

#include <atomic>
#include <chrono>

#include "common/hex.h"
#include "common/utc_time.h"
#include "patch/release/release_channel.h"
#include "patch/release/service_settings.h"
#include "platform/platform.h"

namespace quor::patch {
namespace {

std::atomic<bool> clock_installed{false};
std::atomic<std::int64_t> installed_now{0};

std::string release_key_hex() {
  const auto& key = service_settings().release_public_key;
  return to_hex_lower(key.data(), key.size());
}

std::string older_than_accepted(const std::string& address, const std::string& what,
                                std::uint64_t accepted) {
  return "SECURITY ERROR: " + address +
         " is older than a release this launcher already accepted (" + what + " < " +
         std::to_string(accepted) + ").";
}

std::string expired(const std::string& address, std::int64_t expires) {
  return "SECURITY ERROR: " + address + " expired on " + format_utc_minute(expires) +
         ". If your computer's clock is right, the realm's patch service has not been refreshed.";
}

// The serial check against what was accepted before; empty when the release passes.
std::string compare_with_accepted(const ReleaseFreshness& freshness, const AcceptedSerials& serials,
                                  const std::string& key, const std::string& address) {
  if (serials.state == AcceptedSerials::State::in_the_way) {
    return "Cannot read the record of accepted releases (" + serials.in_the_way +
           " is in its place): " + accepted_serials_path();
  }
  if (serials.state == AcceptedSerials::State::damaged) {
    if (freshness.has_serial) return {};
    return "SECURITY ERROR: the record of accepted releases (" + accepted_serials_path() +
           ") cannot be read, and " + address + " carries no serial to compare with it.";
  }
  const auto accepted = serials.by_key.find(key);
  if (accepted == serials.by_key.end()) return {};
  // A release without a serial after one with a serial is a step back in form, as old as any.
  if (!freshness.has_serial) return older_than_accepted(address, "no serial", accepted->second);
  if (freshness.serial < accepted->second) {
    return older_than_accepted(address, "serial " + std::to_string(freshness.serial),
                               accepted->second);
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

std::string accept_release_freshness(const Json& release, const std::string& channel) {
  ReleaseFreshness freshness;
  std::string failure = read_release_freshness(release, freshness);
  if (!failure.empty()) return failure;
  // A release that may raise the record holds its lock from the read to the write, so that no
  // other launcher records a serial in between. One without a serial records nothing; the record
  // it compares with is replaced whole or not at all, so it reads as it was or as it is.
  platform::FileLock lock;
  if (freshness.has_serial) {
    failure = lock_accepted_serials(lock);
    if (!failure.empty()) return failure;
  }
  // Each channel counts its own serials: a tester's launcher that accepted serial 5 of a test
  // channel still takes serial 2 of the live release, and the other way round.
  const std::string key = serial_record_key(release_key_hex(), channel);
  const std::string address = release_address(channel);
  AcceptedSerials serials = read_accepted_serials();
  failure = compare_with_accepted(freshness, serials, key, address);
  if (!failure.empty()) return failure;
  if (freshness.has_expiry && release_clock_now() > freshness.expires + kExpiryToleranceSeconds) {
    return expired(address, freshness.expires);
  }
  if (!freshness.has_serial) return {};
  if (serials.state == AcceptedSerials::State::damaged) serials = AcceptedSerials{};
  const auto accepted = serials.by_key.find(key);
  if (accepted != serials.by_key.end() && accepted->second == freshness.serial) {
    return {};  // the same release again: nothing to record
  }
  return record_accepted_serial(serials, key, freshness.serial);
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
