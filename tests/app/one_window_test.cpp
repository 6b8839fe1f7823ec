// The window mode's first step: this start opens the window, hands over to the one already open,
// waits for one that is closing, or gives up on one that never answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app/one_window.h"
#include "support/temp_dir.h"

namespace quor::app {
namespace {

namespace fs = std::filesystem;
using platform::WindowClaim;
using namespace std::chrono_literals;

class OneWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(data_); }

  WindowClaim::RaiseRequest counting(bool open) {
    return [this, open](const std::string&) {
      ++asked_;
      return open;
    };
  }

  test::TempDir root_{"quor-one-window"};
  std::string data_ = root_ / "Quor";
  std::atomic<int> asked_{0};
};

TEST_F(OneWindowTest, TheOnlyStartOpensTheWindowAndHoldsTheClaim) {
  WindowClaim claim;
  EXPECT_EQ(claim_launcher_window(claim, data_), WindowStart::open_window);
  WindowClaim other;
  EXPECT_EQ(other.try_claim(data_), WindowClaim::Outcome::taken);
}

TEST_F(OneWindowTest, ALaterStartHandsOverToTheOpenWindow) {
  WindowClaim holder;
  ASSERT_EQ(holder.try_claim(data_), WindowClaim::Outcome::claimed);
  ASSERT_TRUE(holder.answer_raise_requests(counting(true)));
  WindowClaim claim;
  EXPECT_EQ(claim_launcher_window(claim, data_), WindowStart::raised_other);
  EXPECT_EQ(asked_.load(), 1);
}

// A window on its way out says so, then stops answering while its threads end: the new start
// waits through both (longer than it would wait for a silent one), then opens its own.
TEST_F(OneWindowTest, AStartWaitsForAClosingWindowThenOpensItsOwn) {
  WindowClaim holder;
  ASSERT_EQ(holder.try_claim(data_), WindowClaim::Outcome::claimed);
  ASSERT_TRUE(holder.answer_raise_requests(counting(false)));
  std::thread closing([&] {
    while (asked_.load() < 3) std::this_thread::sleep_for(1ms);
    holder.stop_answering();
    std::this_thread::sleep_for(300ms);  // silent for longer than a silent window is waited for
    holder.release();
  });
  WindowClaim claim;
  ClaimPatience patience;
  patience.while_silent = 50ms;
  patience.pause = 5ms;
  EXPECT_EQ(claim_launcher_window(claim, data_, patience), WindowStart::open_window);
  closing.join();
  EXPECT_GE(asked_.load(), 3);
}

TEST_F(OneWindowTest, AStartGivesUpOnAWindowThatNeverAnswers) {
  WindowClaim holder;
  ASSERT_EQ(holder.try_claim(data_), WindowClaim::Outcome::claimed);  // and never answers
  WindowClaim claim;
  ClaimPatience patience;
  patience.while_silent = 100ms;
  patience.pause = 5ms;
  EXPECT_EQ(claim_launcher_window(claim, data_, patience), WindowStart::gave_up);
  EXPECT_EQ(claim.try_claim(data_), WindowClaim::Outcome::taken) << "nothing was taken from it";
  EXPECT_NE(unanswered_window_text().find("already open"), std::string::npos);
}

// A start while the holder is only starting (claimed, not yet answering) waits for it to answer.
TEST_F(OneWindowTest, AStartWhileTheWindowIsStartingHandsOverOnceItAnswers) {
  WindowClaim holder;
  ASSERT_EQ(holder.try_claim(data_), WindowClaim::Outcome::claimed);
  std::thread starting([&] {
    std::this_thread::sleep_for(100ms);
    holder.answer_raise_requests(counting(true));
  });
  WindowClaim claim;
  EXPECT_EQ(claim_launcher_window(claim, data_), WindowStart::raised_other);
  starting.join();
}

}  // namespace
}  // namespace quor::app
