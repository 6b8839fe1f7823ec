#pragma once
// A clock for the download limit's budget that stands still unless the test moves it, and records
// the latest moment a spend would have waited for: the limit at work, without waiting for it.
// Installed for the life of the object.
#include <chrono>
#include <mutex>

#include "patch/transfer/download_budget.h"

namespace quor::test {

class StillClock {
 public:
  StillClock();
  ~StillClock();
  StillClock(const StillClock&) = delete;
  StillClock& operator=(const StillClock&) = delete;

  patch::BudgetClock::time_point now();
  void advance(patch::BudgetClock::duration by);
  // Seconds from the start of the clock to the latest moment a spend waited for (0 when none did).
  double latest_wait_s();
  int waits();

 private:
  std::mutex lock_;
  const patch::BudgetClock::time_point start_ =
      patch::BudgetClock::time_point{} + std::chrono::hours(1);
  patch::BudgetClock::time_point now_ = start_;
  patch::BudgetClock::time_point latest_due_ = start_;
  int waits_ = 0;
};

}  // namespace quor::test
