// The start-up deletion of the launcher a self-update left in the data folder, on Windows, where
// the swap process that relaunched this launcher keeps its file until it has ended.
#include <gtest/gtest.h>

#include <string>

#include "app/staged_launcher.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace quor::app {
namespace {

TEST(Win32StagedLauncher, AFileAProgramStillRunsFromIsDeletedOnceThatProgramHasEnded) {
  test::TempDir dir;
  const std::string staged = dir / "Quor_Launcher.staged.exe";
  // A stand-in for the swap process, which ends a moment after it has started this launcher.
  test::write_file(staged,
                   test::read_file(std::string(QUOR_PE_STAND_IN_DIR) + "/clean_exit.exe"));
  ASSERT_TRUE(platform::spawn_detached({staged}, dir.path()));
  ASSERT_FALSE(platform::delete_file(staged)) << "Windows keeps the file of a running program";

  delete_left_over_staged_launcher(staged);
  EXPECT_FALSE(platform::path_exists(staged));
}

TEST(Win32StagedLauncher, AFolderThatIsNotEmptyIsKept) {
  test::TempDir dir;
  const std::string staged = dir / "Quor_Launcher.staged.exe";
  delete_left_over_staged_launcher(staged);  // nothing there: nothing to do
  test::write_file(staged + "/kept.txt", "not the launcher's");
  delete_left_over_staged_launcher(staged);
  EXPECT_EQ(test::read_file(staged + "/kept.txt"), "not the launcher's");
}

}  // namespace
}  // namespace quor::app
