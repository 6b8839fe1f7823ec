#include "patch/transfer/prefetch.h"

#include <exception>
#include <thread>
#include <utility>

namespace quor::patch {

void Prefetches::start(const std::string& key, std::uint64_t max_body, Fetch fetch) {
  std::lock_guard<std::mutex> guard(lock_);
  if (stopping_.load() || slots_.count(key) != 0) return;
  auto slot = std::make_shared<Slot>();
  slot->max_body = max_body;
  try {
    std::thread([this, slot, fetch = std::move(fetch)] {
      TransferResult result;
      // Nothing may leave a thread body; a fetch that throws is a failed download, which its
      // reader reports as any other.
      try {
        result = fetch(&stopping_);
      } catch (const std::exception& error) {
        result.error = error.what();
      } catch (...) {
        result.error = "Transfer failed";
      }
      std::lock_guard<std::mutex> done_guard(lock_);
      slot->result = std::move(result);
      slot->done = true;
      --running_;
      finished_.notify_all();
    }).detach();
  } catch (...) {
    return;
  }
  ++running_;
  slots_[key] = std::move(slot);
}

std::optional<TransferResult> Prefetches::take(const std::string& key, std::uint64_t max_body) {
  std::unique_lock<std::mutex> guard(lock_);
  const auto found = slots_.find(key);
  if (found == slots_.end() || found->second->max_body != max_body) return std::nullopt;
  std::shared_ptr<Slot> slot = found->second;
  slots_.erase(found);
  finished_.wait(guard, [&slot] { return slot->done; });
  return std::move(slot->result);
}

void Prefetches::stop() {
  std::unique_lock<std::mutex> guard(lock_);
  stopping_ = true;
  finished_.wait(guard, [this] { return running_ == 0; });
  slots_.clear();
}

}  // namespace quor::patch
