#include "patch/transfer/transfer_fake.h"

#include <atomic>
#include <utility>

namespace quor::patch {
namespace {

testing::TransferFake installed_fake;
std::atomic<bool> fake_present{false};

}  // namespace

std::optional<TransferResult> faked_transfer(const std::string& url, std::uint64_t max_body) {
  // Installed and removed only while no run is in progress, so transfers read it unlocked.
  if (!fake_present.load(std::memory_order_acquire)) return std::nullopt;
  return installed_fake(url, max_body);
}

void testing::set_transfer_fake(TransferFake fake) {
  fake_present.store(false, std::memory_order_release);
  installed_fake = std::move(fake);
  fake_present.store(static_cast<bool>(installed_fake), std::memory_order_release);
}

}  // namespace quor::patch
