/*
 * Puts a hand-moved clock in place of the download budget's own. The installed callbacks and the
 * accessors share one mutex, so budget code on other threads can read and wait while the test
 * advances time.
 */
#include "support/still_budget_clock.h"

#include <functional>

namespace quor::test {

StillClock::StillClock() {
  // The wait callback returns at once and leaves now_ alone; it ignores the predicate and only
  // keeps the furthest due time.
  patch::testing::set_budget_clock(
      {[this] { return now(); },
       [this](patch::BudgetClock::time_point due, const std::function<bool()>&) {
         std::lock_guard<std::mutex> guard(lock_);
         if (due > latest_due_) latest_due_ = due;
         ++waits_;
       }});
}

// Both callbacks hold `this`, so they are replaced before the object goes.
StillClock::~StillClock() { patch::testing::set_budget_clock({}); }

patch::BudgetClock::time_point StillClock::now() {
  std::lock_guard<std::mutex> guard(lock_);
  return now_;
}

void StillClock::advance(patch::BudgetClock::duration by) {
  std::lock_guard<std::mutex> guard(lock_);
  now_ += by;
}

double StillClock::latest_wait_s() {
  std::lock_guard<std::mutex> guard(lock_);
  return std::chrono::duration<double>(latest_due_ - start_).count();
}

int StillClock::waits() {
  std::lock_guard<std::mutex> guard(lock_);
  return waits_;
}

}  // namespace quor::test
