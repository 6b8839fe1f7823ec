#include "patch/release/service_settings.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/hex.h"
#include "quor/build_config.h"

namespace quor::patch {
namespace {

// Set only by tests; production code never installs anything here.
std::atomic<const ServiceSettings*> g_installed{nullptr};

ServiceSettings settings_from_build() {
  ServiceSettings settings;
  settings.primary_service_host = build::kPrimaryServiceHost;
  settings.fallback_service_address = build::kFallbackServiceAddress;
  std::vector<std::uint8_t> key;
  // CMake refuses to configure anything but 64 hex digits, so this only fires on a broken build.
  if (!decode_hex(build::kReleasePublicKeyHex, key) || key.size() != 32) {
    throw std::logic_error("build-time release public key is not 64 hex digits");
  }
  std::copy(key.begin(), key.end(), settings.release_public_key.begin());
  return settings;
}

}  // namespace

const ServiceSettings& service_settings() {
  if (const ServiceSettings* installed = g_installed.load()) return *installed;
  static const ServiceSettings from_build = settings_from_build();
  return from_build;
}

std::string fallback_base_address(const ServiceSettings& settings) {
  return "http://" + settings.fallback_service_address + "/patch";
}

namespace testing {

ScopedServiceSettings::ScopedServiceSettings(ServiceSettings settings)
    : previous_(g_installed.load()), settings_(std::move(settings)) {
  g_installed.store(&settings_);
}

ScopedServiceSettings::~ScopedServiceSettings() { g_installed.store(previous_); }

}  // namespace testing
}  // namespace quor::patch
