// The engine's end-to-end acceptance test: install, fast path, path-safety rule.
#include <iostream>

#include "patch/path_rules.h"
#include "platform/platform.h"
#include "quor/patch/sync.h"

namespace quor::patch {
namespace {

SyncResult run_once(const std::string& base_url, const std::string& work_dir,
                    const TelemetryCallback& on_telemetry) {
  return sync_client(work_dir, "", base_url, false, false, on_telemetry, {}, nullptr);
}

}  // namespace

int run_self_test(const std::string& base_url, const std::string& work_dir,
                  const TelemetryCallback& on_telemetry) {
  platform::create_directory(work_dir);
  std::cout << "[SELF-TEST] Sync #1 from " << base_url << " into " << work_dir << "\n"
            << std::flush;

  const SyncResult first = run_once(base_url, work_dir, on_telemetry);
  if (!first.ok || first.files_updated == 0) {
    std::cerr << "[SELF-TEST FAIL] Run 1 failed: " << first.error << "\n";
    return 1;
  }
  std::cout << "[PASS 1] files_updated=" << first.files_updated << " dl_bytes=" << first.dl_bytes
            << " ms=" << first.elapsed_ms << "\n" << std::flush;

  const SyncResult second = run_once(base_url, work_dir, on_telemetry);
  if (!second.ok || !second.up_to_date || second.dl_bytes != 0) {
    std::cerr << "[SELF-TEST FAIL] Run 2 fast-path failed: " << second.error << "\n";
    return 2;
  }
  std::cout << "[PASS 2] fast_path up_to_date=1 verified=" << second.files_verified
            << " dl_bytes=" << second.dl_bytes << " ms=" << second.elapsed_ms << "\n"
            << std::flush;

  for (const char* probe : {"..\\evil.dll", "/abs.dll", "C:\\evil.dll"}) {
    if (is_safe_manifest_path(probe)) {
      std::cerr << "[SELF-TEST FAIL] Path traversal guard failed\n";
      return 3;
    }
  }
  std::cout << "[PASS 3] path_traversal_guard=OK\n" << std::flush;
  return 0;
}

}  // namespace quor::patch
