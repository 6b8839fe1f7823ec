// The download limit's budget on a clock of the test's own: what each spend would wait for, without
// waiting for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "patch/transfer/download_budget.h"
#include "support/still_budget_clock.h"

namespace quor::patch {
namespace {

using test::StillClock;

constexpr double kBurstS = 0.05;  // what the budget lets through at once after a pause

TEST(DownloadBudgetTest, EveryByteIsPaidForAtTheLimit) {
  const struct {
    const char* name;
    std::uint64_t kib_per_second;
    std::vector<std::uint64_t> reads;  // bytes, one spend each
    double expected_s;                 // when the last of them is paid for
  } cases[] = {
      {"one KiB at 1 KiB/s takes a second, less the burst", 1, {1024}, 1.0 - kBurstS},
      {"KiB means 1024 bytes", 1000, {1024000}, 1.0 - kBurstS},
      {"many reads add up", 64, {16384, 16384, 16384, 16384, 65536}, 2.0 - kBurstS},
      {"a read within the burst goes at once", 1024, {10 * 1024}, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StillClock clock;
    DownloadBudget budget;
    set_download_limit(budget, c.kib_per_second);
    const std::atomic<bool> stop{false};
    for (const std::uint64_t read : c.reads) spend_download_budget(budget, read, &stop);
    EXPECT_NEAR(clock.latest_wait_s(), c.expected_s, 1e-6);
  }
}

// Eight streams draw from one budget: together they get the limit, not eight times it.
TEST(DownloadBudgetTest, StreamsShareOneBudget) {
  StillClock clock;
  DownloadBudget budget;
  set_download_limit(budget, 512);
  const std::atomic<bool> stop{false};
  std::vector<std::thread> streams;
  for (int i = 0; i < 8; ++i) {
    streams.emplace_back([&] {
      for (int read = 0; read < 4; ++read) spend_download_budget(budget, 16384, &stop);
    });
  }
  for (std::thread& stream : streams) stream.join();
  // 8 x 64 KiB at 512 KiB/s.
  EXPECT_NEAR(clock.latest_wait_s(), 1.0 - kBurstS, 1e-6);
}

// A pause leaves no savings beyond the burst: after ten idle seconds a second's worth of bytes
// still takes a second.
TEST(DownloadBudgetTest, APauseSavesNoMoreThanTheBurst) {
  StillClock clock;
  DownloadBudget budget;
  set_download_limit(budget, 100);
  const std::atomic<bool> stop{false};
  spend_download_budget(budget, 100 * 1024, &stop);
  clock.advance(std::chrono::seconds(10));
  spend_download_budget(budget, 100 * 1024, &stop);
  EXPECT_NEAR(clock.latest_wait_s(), 10.0 + 1.0 - kBurstS, 1e-6);
}

TEST(DownloadBudgetTest, NoLimitNeverWaits) {
  StillClock clock;
  DownloadBudget budget;
  set_download_limit(budget, 0);
  const std::atomic<bool> stop{false};
  spend_download_budget(budget, 1ull << 40, &stop);
  EXPECT_EQ(clock.waits(), 0);
}

// On the real clock a stopped run leaves its wait at once: a terabyte at 1 KiB/s would otherwise
// hold this test for years. Either flag stops it: the caller's own (a chunk worker's first
// failure) or the run's cancel flag, which downloads that pass no flag of their own (the
// documents) still wait on.
TEST(DownloadBudgetTest, AStoppedRunDoesNotWait) {
  const std::atomic<bool> set{true};
  const std::atomic<bool> clear{false};
  const struct {
    const char* name;
    const std::atomic<bool>* stop;
    const std::atomic<bool>* run_cancel;
  } cases[] = {
      {"the caller's flag", &set, nullptr},
      {"the run's cancel flag, the caller passing none", nullptr, &set},
      {"the run's cancel flag, the caller's own clear", &clear, &set},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadBudget budget;
    set_download_limit(budget, 1, c.run_cancel);
    spend_download_budget(budget, 1ull << 40, c.stop);
  }
}

// The same seen through the clock seam: every wait is told it may end.
TEST(DownloadBudgetTest, TheRunsCancelFlagEndsEveryWait) {
  std::vector<bool> stopped;
  testing::set_budget_clock({[] { return BudgetClock::time_point{} + std::chrono::hours(1); },
                             [&](BudgetClock::time_point, const std::function<bool()>& stop) {
                               stopped.push_back(stop());
                             }});
  std::atomic<bool> cancel{false};
  DownloadBudget budget;
  set_download_limit(budget, 1, &cancel);
  spend_download_budget(budget, 1 << 20, nullptr);
  cancel = true;
  spend_download_budget(budget, 1 << 20, nullptr);
  testing::set_budget_clock({});
  EXPECT_EQ(stopped, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace quor::patch
