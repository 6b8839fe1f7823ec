#pragma once
// The player's download limit: one budget of bytes per second that every download of a run draws
// from -- its documents, its chunk streams, a new launcher -- so that all of them together keep to
// it, not each of them. The run's transfer session holds it (transfer.h).
//
// Each transfer takes what it has just received from the budget and waits until it is paid for.
// The budget may run ahead of the clock by a short burst after a pause, and no further, so the
// rate over any stretch of a download stays at the limit. Waiting between two reads of a transfer
// holds its reads back, and the server's sends with them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace quor::patch {

using BudgetClock = std::chrono::steady_clock;

struct DownloadBudget {
  std::uint64_t bytes_per_second = 0;  // 0: no limit
  BudgetClock::duration burst{};       // how far ahead of the clock the budget may run
  // The run's cancel flag (may be null): a cancelled run waits for nothing, whichever of its
  // downloads is waiting.
  const std::atomic<bool>* cancel = nullptr;
  std::mutex lock;
  BudgetClock::time_point paid_until{};  // when every byte taken so far is paid for
};

// Sets a limit of `kib_per_second` KiB per second; 0 takes the limit away. `cancel` is the run's
// flag that ends every wait. Before any spend.
void set_download_limit(DownloadBudget& budget, std::uint64_t kib_per_second,
                        const std::atomic<bool>* cancel = nullptr);

// Takes `count` bytes just received from the budget and waits until they are paid for, or until
// `stop` (the caller's own flag, may be null) or the run's cancel flag is set. Any thread;
// returns at once without a limit.
void spend_download_budget(DownloadBudget& budget, std::uint64_t count,
                           const std::atomic<bool>* stop);

namespace testing {
// The clock the budget reads and waits on. A test installs one that only records what a run
// would wait for, to see the limit at work without waiting for it.
struct BudgetClockSeam {
  std::function<BudgetClock::time_point()> now;
  // Waits until `due`, or until `stopped` answers true.
  std::function<void(BudgetClock::time_point due, const std::function<bool()>& stopped)>
      wait_until;
};
// Installs `seam` (an empty `now` restores the real clock). Install before starting a run, remove
// after it ended.
void set_budget_clock(BudgetClockSeam seam);
}  // namespace testing

}  // namespace quor::patch
