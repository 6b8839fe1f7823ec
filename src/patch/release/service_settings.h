#pragma once
// The three build-time settings the engine relies on, read through one seam. Production code
// always sees the values of the generated build header; tests substitute their own (a loopback
// "primary host", their own signing key) from code only -- there is no command-line option, file
// or environment variable that reaches this.
#include <array>
#include <cstdint>
#include <string>

namespace quor::patch {

struct ServiceSettings {
  std::string primary_service_host;      // host name of the realm's HTTPS services
  std::string fallback_service_address;  // IPv4 address, optionally with ":port"
  std::array<std::uint8_t, 32> release_public_key{};
};

// The settings in force: the build's, unless a test has installed its own.
const ServiceSettings& service_settings();

// "http://" + fallback_service_address + "/patch".
std::string fallback_base_address(const ServiceSettings& settings);

namespace testing {
// Installs `settings` until the returned guard is destroyed. Tests only; not thread-safe against
// a run in progress, so install before starting a run.
class ScopedServiceSettings {
 public:
  explicit ScopedServiceSettings(ServiceSettings settings);
  ~ScopedServiceSettings();
  ScopedServiceSettings(const ScopedServiceSettings&) = delete;
  ScopedServiceSettings& operator=(const ScopedServiceSettings&) = delete;

 private:
  const ServiceSettings* previous_;
  ServiceSettings settings_;
};
}  // namespace testing

}  // namespace quor::patch
