// Windows' own traps in the names a manifest may give: devices, names Windows would silently
// rename, and characters it refuses. Refused by the Windows edition's path rule; ordinary names
// stay allowed.
#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "patch/path_rules.h"
#include "platform/platform.h"

namespace quor {
namespace {

TEST(Win32FileNames, DevicesTrailingDotsAndBlanksAndRefusedCharactersAreRefused) {
  const char* const refused[] = {
      "CON", "con", "aux.txt", "data/COM1", "data/com9.log", "LPT1", "lpt3.dat", "NUL",
      "prn.x.y", "data/Aux/x.dds", "CONIN$", "a.", "data/b.pak.", "c ", "data /x", "x?.dat",
      "a*b", "q\"", "pipe|d", "lt<", "gt>", "tab\tname",
  };
  for (const char* path : refused) {
    EXPECT_FALSE(patch::is_safe_manifest_path(path)) << path;
  }
}

TEST(Win32FileNames, OrdinaryNamesThatLookCloseStayAllowed) {
  const char* const allowed[] = {
      "console.exe", "data/auxiliary.pak", "COM10", "com0", "lpt", "nul_map.dds", ".quor_version",
      "data/ui/x.dds", "a.b", "COM", "connect/aux_data", "lpt1x", " leading.txt",
  };
  for (const char* path : allowed) {
    EXPECT_TRUE(patch::is_safe_manifest_path(path)) << path;
    EXPECT_FALSE(platform::is_reserved_file_name(path)) << path;
  }
}

// Paths as the Windows edition sees them: every separator of a listed path becomes a backslash.
TEST(Win32FileNames, ClientPathsAreJoinedWithBackslashes) {
  EXPECT_EQ(join_client_path("C:\\Games\\Dravelin", "data/ui\\x.dds"),
            "C:\\Games\\Dravelin\\data\\ui\\x.dds");
  EXPECT_EQ(join_client_path("Z:\\client\\", "engine.exe"), "Z:\\client\\engine.exe");
}

}  // namespace
}  // namespace quor
