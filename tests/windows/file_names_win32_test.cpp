// Windows' own traps in the names a manifest may give: devices (also behind blanks before the
// dot), names Windows would silently rename, names in 8.3 short-name form, and characters it
// refuses. Refused by the Windows edition's path rule; ordinary names stay allowed. And what the
// rules are for, shown on real files: the device behind "nul .dat", the short name that opens
// another folder, and letters beyond ASCII that Windows folds into one file.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/text.h"
#include "patch/path_rules.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

TEST(Win32FileNames, DevicesTrailingDotsAndBlanksShortNamesAndRefusedCharactersAreRefused) {
  const char* const refused[] = {
      "CON", "con", "aux.txt", "data/COM1", "data/com9.log", "LPT1", "lpt3.dat", "NUL",
      "prn.x.y", "data/Aux/x.dds", "CONIN$", "a.", "data/b.pak.", "c ", "data /x", "x?.dat",
      "a*b", "q\"", "pipe|d", "lt<", "gt>", "tab\tname",
      // A device behind blanks or dots before the extension.
      "nul .dat", "CON..txt", "data/aux . txt", "COM1 .x", "lpt2  .log/x",
      // 8.3 short names, Windows' form and Wine's.
      "_QUO~Q4P", "_QUO~Q4P/foo.bin", "_quo~q4p\\foo.bin", "PROGRA~1", "data/ABC~12.TXT", "x~1",
      "AB~~~XYZ.dat",
  };
  for (const char* path : refused) {
    EXPECT_FALSE(patch::is_safe_manifest_path(path)) << path;
  }
}

TEST(Win32FileNames, OrdinaryNamesThatLookCloseStayAllowed) {
  const char* const allowed[] = {
      "console.exe", "data/auxiliary.pak", "COM10", "com0", "lpt", "nul_map.dds", ".quor_version",
      "data/ui/x.dds", "a.b", "COM", "connect/aux_data", "lpt1x", " leading.txt", "nul_.dat",
      "a~b.txt", "~1abc", "abc~", "data/null .dat", "ABCDE~XYZ", "ab~xyz.dat",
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

// ---- Why: real files -----------------------------------------------------------------------------

bool write_new(const std::wstring& path, const std::string& bytes) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                              nullptr) && written == bytes.size();
  ::CloseHandle(file);
  return ok;
}

std::string read_whole(const std::wstring& path) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "(cannot open)";
  char buffer[256];
  DWORD read = 0;
  const bool ok = ::ReadFile(file, buffer, sizeof buffer, &read, nullptr);
  ::CloseHandle(file);
  return ok ? std::string(buffer, read) : "(cannot read)";
}

// Each pair names one file to Windows: the second finds what the first wrote, and cannot be made
// beside it. A list naming both is "Duplicate manifest path rejected" on both editions.
TEST(Win32FileNames, LettersBeyondAsciiFoldIntoOneFile) {
  test::TempDir dir;
  const std::wstring folder = fs::u8path(dir.path()).wstring() + L"\\";
  const std::pair<const wchar_t*, const wchar_t*> one_file[] = {
      {L"\u00c4.dat", L"\u00e4.dat"},                      // Ä, ä
      {L"\u03a3\u03a5\u039d.pk", L"\u03c3\u03c5\u03bd.pk"},  // ΣΥΝ, συν
      {L"\u041a\u0430\u0440\u0442\u0430", L"\u043a\u0410\u0420\u0422\u0430"},  // Карта, кАРТа
  };
  for (const auto& [first, second] : one_file) {
    SCOPED_TRACE(fs::path(first).u8string());
    ASSERT_TRUE(write_new(folder + first, "first"));
    EXPECT_FALSE(write_new(folder + second, "second"));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(read_whole(folder + second), "first");
    EXPECT_TRUE(patch::ManifestPathKeyEqual{}(fs::path(first).u8string(),
                                              fs::path(second).u8string()));
  }
  // No letter folds into two: "ß" and "SS" are two files, as the rule has them.
  ASSERT_TRUE(write_new(folder + L"\u00df.dat", "sharp s"));
  EXPECT_TRUE(write_new(folder + L"SS.dat", "double s"));
  EXPECT_EQ(read_whole(folder + L"\u00df.dat"), "sharp s");
  EXPECT_FALSE(patch::ManifestPathKeyEqual{}("\xC3\x9F.dat", "SS.dat"));
}

// "nul .dat" is the NUL device: what is written there is gone, and no file of that name appears.
TEST(Win32FileNames, ADeviceNameBeforeBlanksOpensTheDevice) {
  test::TempDir dir;
  const std::wstring folder = fs::u8path(dir.path()).wstring() + L"\\";
  const HANDLE device = ::CreateFileW((folder + L"nul .dat").c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetFileType(device), static_cast<DWORD>(FILE_TYPE_CHAR));
  ::CloseHandle(device);
  EXPECT_TRUE(fs::is_empty(fs::u8path(dir.path())));
}

// Wine gives ".quor_staging" the short name "_QUO~Q4P": a manifest path through it would write
// into the launcher's staging folder, which the end of every run removes.
TEST(Win32FileNames, AShortNameOpensTheFolderItStandsFor) {
  test::TempDir dir;
  const std::wstring folder = fs::u8path(dir.path()).wstring() + L"\\";
  ASSERT_TRUE(::CreateDirectoryW((folder + L".quor_staging").c_str(), nullptr));
  ASSERT_TRUE(write_new(folder + L"_QUO~Q4P\\foo.bin", "staged"));
  EXPECT_EQ(read_whole(folder + L".quor_staging\\foo.bin"), "staged");
  EXPECT_FALSE(patch::is_safe_manifest_path("_QUO~Q4P/foo.bin"));
}

}  // namespace
}  // namespace quor
