#include "config/launcher_config.h"

#include "patch/release/service_settings.h"

namespace quor::config {

// Read from the service settings in force, so a test's loopback realm is the default too.
std::string default_patch_base_url() {
  return "https://" + patch::service_settings().primary_service_host + "/patch";
}

std::string default_status_url() {
  return "https://" + patch::service_settings().primary_service_host + "/api/status";
}

}  // namespace quor::config
