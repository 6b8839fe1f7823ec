#include "status/status_addresses.h"

#include "patch/release/service_settings.h"

namespace quor::status {
namespace {

constexpr const char* kStatusPath = "/api/status";
constexpr const char* kEventsPath = "/api/events";

}  // namespace

std::string events_url_from_status_url(const std::string& status_url) {
  if (status_url.empty()) {
    return "https://" + patch::service_settings().primary_service_host + kEventsPath;
  }
  const std::size_t status_path = status_url.find(kStatusPath);
  if (status_path != std::string::npos) return status_url.substr(0, status_path) + kEventsPath;

  const std::size_t scheme_end = status_url.find("://");
  const std::size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const std::size_t path = status_url.find('/', authority);
  return status_url.substr(0, path) + kEventsPath;  // npos keeps the whole address
}

std::string fallback_status_url() {
  return "http://" + patch::service_settings().fallback_service_address + kStatusPath;
}

bool names_primary_host(const std::string& status_url) {
  return status_url.find(patch::service_settings().primary_service_host) != std::string::npos;
}

}  // namespace quor::status
