#include "patch/transfer/download_budget.h"

#include <algorithm>
#include <cstdint>
#include <thread>

namespace quor::patch {
namespace {

// After a pause (a chunk being checked, a new connection) the streams may take this much of the
// rate at once: enough to keep a few reads going without a wait, too little to show in any
// figure measured over seconds.
constexpr std::chrono::milliseconds kBurst(50);
// How long one wait lasts at most, so that a stopped run leaves its waits promptly.
constexpr std::chrono::milliseconds kLongestSleep(50);

void wait_on_real_clock(BudgetClock::time_point due, const std::function<bool()>& stopped) {
  while (!stopped()) {
    const BudgetClock::time_point now = BudgetClock::now();
    if (now >= due) return;
    std::this_thread::sleep_for(std::min<BudgetClock::duration>(due - now, kLongestSleep));
  }
}

testing::BudgetClockSeam installed_clock;
std::atomic<bool> clock_installed{false};

BudgetClock::time_point clock_now() {
  // Installed and removed only while no run is in progress, so the streams read it unlocked.
  if (clock_installed.load(std::memory_order_acquire)) return installed_clock.now();
  return BudgetClock::now();
}

void clock_wait_until(BudgetClock::time_point due, const std::function<bool()>& stopped) {
  if (clock_installed.load(std::memory_order_acquire) && installed_clock.wait_until) {
    installed_clock.wait_until(due, stopped);
    return;
  }
  wait_on_real_clock(due, stopped);
}

bool is_set(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(); }

BudgetClock::duration time_to_pay(std::uint64_t bytes, std::uint64_t bytes_per_second) {
  const double seconds = static_cast<double>(bytes) / static_cast<double>(bytes_per_second);
  return std::chrono::duration_cast<BudgetClock::duration>(
      std::chrono::duration<double>(seconds));
}

}  // namespace

void set_download_limit(DownloadBudget& budget, std::uint64_t kib_per_second,
                        const std::atomic<bool>* cancel) {
  std::lock_guard<std::mutex> guard(budget.lock);
  budget.cancel = cancel;
  // Past any real line the limit means nothing; kept below the point where the bytes overflow.
  budget.bytes_per_second = std::min<std::uint64_t>(kib_per_second, UINT64_MAX / 1024) * 1024;
  budget.burst = kBurst;
  budget.paid_until = BudgetClock::time_point{};
}

void spend_download_budget(DownloadBudget& budget, std::uint64_t count,
                           const std::atomic<bool>* stop) {
  if (budget.bytes_per_second == 0 || count == 0) return;
  const BudgetClock::time_point now = clock_now();
  BudgetClock::time_point due;
  {
    std::lock_guard<std::mutex> guard(budget.lock);
    // What a pause left unused is lost beyond the burst: the budget never saves up.
    budget.paid_until = std::max(budget.paid_until, now - budget.burst);
    budget.paid_until += time_to_pay(count, budget.bytes_per_second);
    due = budget.paid_until;
  }
  if (due > now) {
    const std::atomic<bool>* cancel = budget.cancel;
    clock_wait_until(due, [stop, cancel] { return is_set(stop) || is_set(cancel); });
  }
}

void testing::set_budget_clock(BudgetClockSeam seam) {
  clock_installed.store(false, std::memory_order_release);
  installed_clock = std::move(seam);
  clock_installed.store(static_cast<bool>(installed_clock.now), std::memory_order_release);
}

}  // namespace quor::patch
