// setting.ini as the game keeps it: what the launcher reads from it, what it writes back, and
// that every line it does not manage survives byte for byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/launcher_config.h"
#include "game/game_settings.h"
#include "game/state_snapshot.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using quor::test::file_exists;
using quor::test::read_file;
using quor::test::TempDir;
using quor::test::write_file;

namespace quor::game {
namespace {

// What stands at client_dir/setting.ini before the call.
enum class Existing { none, file, folder };

// `bytes` has a meaning only when `kind` is `file`. The helpers below leave it empty for the other
// two kinds, and place() does not look at it then.
struct Fixture {
  Existing kind = Existing::none;
  std::string bytes;
};

Fixture no_file() { return {Existing::none, ""}; }
Fixture file(std::string bytes) { return {Existing::file, std::move(bytes)}; }
Fixture folder() { return {Existing::folder, ""}; }

// With `none` neither branch runs, so the folder stays without a setting.ini. With `folder` a
// directory takes the file's name: the path exists, yet it cannot be read as a file.
void place(const std::string& client_dir, const Fixture& fixture) {
  const std::string path = client_dir + "/setting.ini";
  if (fixture.kind == Existing::file) write_file(path, fixture.bytes);
  if (fixture.kind == Existing::folder) fs::create_directories(path);
}

// Every field under its own name, so a mismatch names the field.
nlohmann::json fields(const GameSettings& settings) {
  // The snapshot builder serves here as a dump of the settings, field by field. The launcher
  // config is a default one because its members land outside "game". Should "game" be missing,
  // at() throws, where a lenient lookup could end up comparing two nulls.
  return build_state_snapshot(config::LauncherConfig{}, settings).at("game");
}

using Edit = std::function<void(GameSettings&)>;
// A function that does nothing, not an empty std::function: the tests call the edit
// unconditionally, and calling an empty one throws std::bad_function_call.
const Edit kNoEdit = [](GameSettings&) {};

// ---- Reading -----------------------------------------------------------------------------------

struct ReadCase {
  const char* name;
  Fixture fixture;
  Edit expected;       // applied to the defaults
  // Kept apart from `expected` because the preset is no key of the file but is worked out from the
  // graphics switches. Default settings carry "high", and keep it when no file could be read. An
  // empty file does count as read, and the default switches, all on, then give "ultra".
  const char* preset;  // expected preset
};

// Each row starts from the default settings, so a field its edit does not name must come back with
// its default. The last column also shows how switches lead to a preset: shadow or water off gives
// "medium", shadow and effect off give "low", grass off alone gives "high".
const ReadCase kReadCases[] = {
    {"NoFile", no_file(), kNoEdit, "high"},
    {"UnreadableFile", folder(), kNoEdit, "high"},
    {"EmptyFileDetectsThePresetOfTheDefaults", file(""), kNoEdit, "ultra"},
    {"UpperCaseHeaderSpacesAroundEqualsCrlf", file("[VISUAL]\r\n\tResolutionWidth =\t1920 \r\n"),
     [](GameSettings& s) { s.width = 1920; }, "ultra"},
    {"LfLineEndsAndNoFinalLineEnd", file("[Visual]\nresolutionheight=1080\nwindowmode=0"),
     [](GameSettings& s) {
       s.height = 1080;
       // This key sits on the last line with no line end behind it, so the reader has to treat
       // what is left at the end of the file as a full line.
       s.windowed = 0;
     },
     "ultra"},
    {"LeadingIntegerOfAValue", file("[visual]\nresolutionwidth=1920x1080\n"),
     [](GameSettings& s) { s.width = 1920; }, "ultra"},
    {"UnparsableOrOutOfRangeValuesKeepTheField",
     file("[Visual]\nresolutionwidth=abc\nresolutionheight=99999999999\nwindowmode=\n"
          "shadow=2147483648\nwatereffect=-2147483649\ngrassrendering=-\n"),
     kNoEdit, "ultra"},
    {"ThirtyTwoBitLimitsAndSigns",
     file("[Quor]\nfpscap=2147483647\nchatfontsize=-2147483648\n[Visual]\nwindowmode=-1\n"
          "shadow=+0\nwatereffect= 007\n"),
     [](GameSettings& s) {
       // Both ends of the 32-bit range are accepted. The case above steps one past each end,
       // 2147483648 and -2147483649, and there the field keeps its default.
       s.fps_cap = 2147483647;
       // The literal 2147483648 does not fit an int, so the lowest value is reached by subtracting
       // one from -2147483647.
       s.chat_font_size = -2147483647 - 1;
       s.windowed = -1;
       s.shadow = 0;
       // The blank after the equals sign and the leading zeros fall away, so " 007" gives 7. Being
       // non-zero it counts as switched on, and it is the 0 in shadow that leads to "medium".
       s.water = 7;
     },
     "medium"},
    {"EffectUnderSoundIsTheSoundSwitch", file("[Sound]\neffect=0\n"),
     [](GameSettings& s) { s.sound_fx = 0; }, "ultra"},
    {"EffectUnderVisualIsTheGraphicsFlag", file("[Visual]\neffect=0\nshadow=0\n"),
     [](GameSettings& s) {
       // Two fields share the key name EFFECT, and the section decides which one is meant.
       // `sound_fx` is not named in this edit, so it must keep its default of 1.
       s.effect = 0;
       s.shadow = 0;
     },
     "low"},
    {"BorderlessOnlyUnderTheLaunchersSection", file("[qUoR]\nBorderless=1\n[Visual]\nborderless=0\n"),
     [](GameSettings& s) { s.borderless = 1; }, "ultra"},
    {"RepeatedKeysLastParsableWins",
     file("[Visual]\nshadow=0\nshadow=1\nwatereffect=0\nwatereffect=junk\n"),
     [](GameSettings& s) { s.water = 0; }, "medium"},
    {"RepeatedSectionsAreAllRead",
     file("[Visual]\nresolutionwidth=800\n[Sound]\nbgm=0\n[Visual]\nresolutionwidth=1024\n"),
     [](GameSettings& s) {
       // The width comes twice, 800 and then 1024 under the second [Visual]. The later value
       // stands, and the [Sound] section between them is still read.
       s.width = 1024;
       s.bgm = 0;
     },
     "ultra"},
    {"CommentsAndLinesThatAreNoKeys",
     file("[Visual]\n  ;shadow=0\n#watereffect=0\ngrassrendering\n=0\n"), kNoEdit, "ultra"},
    {"KeysBeforeTheFirstHeaderBelongToNoSection", file("resolutionwidth=800\n[Visual]\n"),
     kNoEdit, "ultra"},
    {"ByteOrderMarkHidesTheFirstHeader",
     file("\xEF\xBB\xBF[Visual]\nresolutionwidth=800\n[Sound]\nbgm=0\n"),
     [](GameSettings& s) { s.bgm = 0; }, "ultra"},
    {"HeaderNameIsNotTrimmed", file("[ Visual]\nresolutionwidth=800\n"), kNoEdit, "ultra"},
    {"PresetHighWithoutGrass", file("[Visual]\ngrassrendering=0\n"),
     [](GameSettings& s) { s.grass = 0; }, "high"},
    // Distinct values everywhere, so two keys read into swapped fields cannot pass.
    {"EveryManagedKey",
     file("[visual]\nresolutionwidth=101\nresolutionheight=102\nwindowmode=103\nshadow=104\n"
          "watereffect=105\ngrassrendering=106\neffect=107\nhigh_effect=108\n"
          "[sound]\nbgm=109\neffect=110\n"
          "[etc]\nhpnumshow=111\nauto_normal_attack=112\nshowmelmet=113\n"
          "[quor]\naltbar=114\ndpshud=115\ntrackerhud=116\ncountdownskill=117\n"
          "countdownitem=118\ncleanlogin=119\nfilterstatspam=120\nfiltermanaspam=121\n"
          "holdtorun=122\nfpsgraph=123\ndxvk=124\nborderless=125\nfpscap=126\n"
          "minimizethrottle=127\nserverclock=128\nschedulebtnshow=129\nchatfontsize=130\n"
          "chatfontbold=131\n"),
     [](GameSettings& s) {
       // The numbers follow the order of the keys in the text above, from 101 to 131, so a wrong
       // number in a failure points to the key it came from. Switches 104 to 108 are all non-zero,
       // which is enough for "ultra". A new managed key needs a line in both places.
       s.width = 101, s.height = 102, s.windowed = 103, s.shadow = 104, s.water = 105;
       s.grass = 106, s.effect = 107, s.high_effect = 108, s.bgm = 109, s.sound_fx = 110;
       s.hp_num_show = 111, s.auto_normal_attack = 112, s.show_helmet = 113;
       s.alt_bar = 114, s.dps_hud = 115, s.tracker_hud = 116, s.countdown_skill = 117;
       s.countdown_item = 118, s.clean_login = 119, s.filter_stat_spam = 120;
       s.filter_mana_spam = 121, s.hold_to_run = 122, s.fps_graph = 123;
       s.dxvk_enabled = 124, s.borderless = 125, s.fps_cap = 126;
       s.minimize_throttle = 127, s.server_clock = 128, s.schedule_btn_show = 129;
       s.chat_font_size = 130, s.chat_font_bold = 131;
     },
     "ultra"},
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ReadCase. Without it a failing row would be printed as a dump of the object's bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadSettingIni : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadSettingIni, GivesTheExpectedModel) {
  const ReadCase& c = GetParam();
  TempDir dir;
  place(dir.path(), c.fixture);

  GameSettings expected;
  c.expected(expected);
  // Set after the edit, so the row's preset always replaces the "high" that default settings start
  // with.
  expected.preset = c.preset;
  EXPECT_EQ(fields(read_game_settings(dir.path())), fields(expected));
}

// The row's name becomes part of the test's name. GoogleTest accepts only letters, digits and
// underscores there and wants each name once, so a new row needs a unique name without spaces.
INSTANTIATE_TEST_SUITE_P(Cases, ReadSettingIni, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Writing -----------------------------------------------------------------------------------

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The managed keys with the values of the default settings, as the game expects them spelled.
const Pairs kVisualDefaults = {{"RESOLUTIONWIDTH", "1280"}, {"RESOLUTIONHEIGHT", "720"},
                               {"WINDOWMODE", "1"},        {"SHADOW", "1"},
                               {"WATEREFFECT", "1"},       {"GRASSRENDERING", "1"},
                               {"EFFECT", "1"},            {"HIGH_EFFECT", "1"}};
// EFFECT stands here and in kVisualDefaults. A save that looked keys up without regard to the
// section would mix the two.
const Pairs kSoundDefaults = {{"BGM", "1"}, {"EFFECT", "1"}};
const Pairs kEtcDefaults = {{"HPNUMSHOW", "0"}, {"AUTO_NORMAL_ATTACK", "0"}, {"SHOWMELMET", "0"}};
// The order is part of the expectation: a save adds missing keys in this order and the tests
// compare whole files. Moving an entry changes the expected bytes of the rows built from it.
const Pairs kQuorDefaults = {
    {"AltBar", "1"},         {"DpsHud", "1"},          {"TrackerHud", "0"},
    {"CountdownSkill", "1"}, {"CountdownItem", "1"},   {"CleanLogin", "1"},
    {"FilterStatSpam", "1"}, {"FilterManaSpam", "1"},  {"HoldToRun", "1"},
    {"FpsGraph", "0"},       {"DXVK", "0"},            {"Borderless", "0"},
    {"FpsCap", "0"},         {"MinimizeThrottle", "1"}, {"ServerClock", "1"},
    {"ScheduleBtnShow", "1"}, {"ChatFontSize", "12"},  {"ChatFontBold", "0"}};

// "KEY=value" CRLF lines of `pairs`, leaving out the keys in `except`.
std::string keys(const Pairs& pairs, const std::set<std::string>& except = {}) {
  std::string text;
  for (const auto& [key, value] : pairs) {
    // The names in `except` must match the table's spelling, case included: {"SHADOW"} drops that
    // line, while {"shadow"} would drop nothing.
    if (except.count(key) == 0) text += key + "=" + value + "\r\n";
  }
  return text;
}

std::string section(const std::string& header, const Pairs& pairs) {
  return "[" + header + "]\r\n" + keys(pairs);
}

// What a save appends after a Visual section it found, when the file has no other managed one.
const std::string kAppendedAfterVisual = "\r\n" + section("SOUND", kSoundDefaults) + "\r\n" +
                                         section("ETC", kEtcDefaults) + "\r\n" +
                                         section("Quor", kQuorDefaults);
// The four sections have one blank line between them, none before the first and none after the
// last. These constants are built at start-up in the order in which they are written, so this one
// has to stay below those it joins.
const std::string kNewFile = section("Visual", kVisualDefaults) + kAppendedAfterVisual;

struct WriteCase {
  const char* name;
  // A managed key's line is replaced as a whole: "\tshadow\t= 0 ; old" becomes "SHADOW=1" and its
  // trailing note goes. A bare "SHADOW" without an equals sign is no key, so it stays as a foreign
  // line.
  Fixture before;
  Edit edit;  // applied to the default settings before the save
  // Line ends come out as CRLF whatever they were before. One carriage return in front of the line
  // feed belongs to the line end, so "cr at the end\r\r\n" keeps its inner one, and the lone one
  // in "x=1\ry" splits nothing.
  std::string after;
};

// In an existing file a header stays as found, a managed key is replaced where it stands, and
// missing keys follow the section's last line. Missing sections go to the end of the file. So
// "[visual]\n  resolutionwidth = 800\n" becomes "[visual]\r\nRESOLUTIONWIDTH=1280\r\n", then the
// other seven Visual keys, then kAppendedAfterVisual. A last line of only spaces and tabs already
// counts as the blank line before an appended section.
const WriteCase kWriteCases[] = {
    {"NoFileGivesTheFourSections", no_file(), kNoEdit, kNewFile},
    {"EmptyFileGivesTheFourSections", file(""), kNoEdit, kNewFile},
    {"LowerCaseHeaderAndIndentedKey", file("[visual]\n  resolutionwidth = 800\n"), kNoEdit,
     "[visual]\r\nRESOLUTIONWIDTH=1280\r\n" + keys(kVisualDefaults, {"RESOLUTIONWIDTH"}) +
         kAppendedAfterVisual},
    {"RepeatedKeyOnlyTheFirstLineReplaced", file("[Visual]\nSHADOW=0\nshadow=0\n"), kNoEdit,
     "[Visual]\r\nSHADOW=1\r\nshadow=0\r\n" + keys(kVisualDefaults, {"SHADOW"}) +
         kAppendedAfterVisual},
    {"RepeatedSectionOnlyTheFirstEdited",
     file("[Visual]\nWINDOWMODE=0\n[Game]\nx=1\n[VISUAL]\nSHADOW=0\n"), kNoEdit,
     "[Visual]\r\nWINDOWMODE=1\r\n" + keys(kVisualDefaults, {"WINDOWMODE"}) +
         "[Game]\r\nx=1\r\n[VISUAL]\r\nSHADOW=0\r\n" + kAppendedAfterVisual},
    {"CommentedKeyStaysAndMissingKeysCloseTheSection",
     file("[Visual]\n;SHADOW=0\n\n; end of visual\n[Game]\nx=1\n"), kNoEdit,
     "[Visual]\r\n;SHADOW=0\r\n\r\n; end of visual\r\n" + keys(kVisualDefaults) +
         "[Game]\r\nx=1\r\n" + kAppendedAfterVisual},
    {"KeyMatchedWhateverItsCaseSpacingOrTail", file("[Visual]\n\tshadow\t= 0 ; old\nSHADOW\n"),
     kNoEdit,
     "[Visual]\r\nSHADOW=1\r\nSHADOW\r\n" + keys(kVisualDefaults, {"SHADOW"}) +
         kAppendedAfterVisual},
    {"BlankLastLineGetsNoSecondBlank", file("[Game]\nx=1\n \t\n"), kNoEdit,
     "[Game]\r\nx=1\r\n \t\r\n" + kNewFile},
    {"LastLineWithoutLineEndGetsOneBlank", file("[Game]\nx=1"), kNoEdit,
     "[Game]\r\nx=1\r\n\r\n" + kNewFile},
    {"SoundEffectLeavesVisualEffectAlone", file("[Visual]\nEFFECT=1\n[SOUND]\nEFFECT=1\n"),
     [](GameSettings& s) { s.sound_fx = 0; },
     "[Visual]\r\nEFFECT=1\r\n" + keys(kVisualDefaults, {"EFFECT"}) +
         "[SOUND]\r\nEFFECT=0\r\nBGM=1\r\n\r\n" + section("ETC", kEtcDefaults) + "\r\n" +
         section("Quor", kQuorDefaults)},
    {"ByteOrderMarkHeaderIsNotRecognised", file("\xEF\xBB\xBF[Visual]\nRESOLUTIONWIDTH=800\n"),
     kNoEdit, "\xEF\xBB\xBF[Visual]\r\nRESOLUTIONWIDTH=800\r\n\r\n" + kNewFile},
    {"HeaderWithASpaceInsideIsAnotherSection", file("[ Visual]\nSHADOW=0\n"), kNoEdit,
     "[ Visual]\r\nSHADOW=0\r\n\r\n" + kNewFile},
    {"NumbersSignedFlagsZeroOrOne", no_file(),
     [](GameSettings& s) {
       // Sizes, the frame cap and the font size are written as the numbers they are, sign
       // included, without a check of their range.
       s.width = -5;
       // Flags are reduced to 0 or 1 on the way out: -1 here, 5 in `shadow` and 7 in
       // `dxvk_enabled` are each written as 1.
       s.windowed = -1;
       s.shadow = 5;
       s.high_effect = 0;
       s.fps_cap = 144;
       s.chat_font_size = 2147483647;
       // From DXVK on, the expected text is spelled out by hand, because changed and unchanged
       // keys alternate there and the order of the lines has to match.
       s.dxvk_enabled = 7;
     },
     "[Visual]\r\nRESOLUTIONWIDTH=-5\r\nRESOLUTIONHEIGHT=720\r\nWINDOWMODE=1\r\nSHADOW=1\r\n"
     "WATEREFFECT=1\r\nGRASSRENDERING=1\r\nEFFECT=1\r\nHIGH_EFFECT=0\r\n\r\n" +
         section("SOUND", kSoundDefaults) + "\r\n" + section("ETC", kEtcDefaults) +
         "\r\n[Quor]\r\n" + keys(kQuorDefaults, {"DXVK", "FpsCap", "ChatFontSize", "ChatFontBold",
                                                 "MinimizeThrottle", "ServerClock",
                                                 "ScheduleBtnShow", "Borderless"}) +
         "DXVK=1\r\nBorderless=0\r\nFpsCap=144\r\nMinimizeThrottle=1\r\nServerClock=1\r\n"
         "ScheduleBtnShow=1\r\nChatFontSize=2147483647\r\nChatFontBold=0\r\n"},
    // A complete file: managed keys already at the saved values, foreign lines of every kind
    // between them. Only the line ends may change.
    {"ForeignLinesKeptByteForByte",
     file("; written by the game\r\n"
          "orphan = before any header\n"
          "[Visual]\r\n"
          "\tCustomKey = Some Value  ; note\r\n" +
          keys(kVisualDefaults) +
          "x=1\ry\n"
          "cr at the end\r\r\n"
          "\n"
          "[Game]\n"
          "Name=Zo\xC3\xAB \xFF\xFE\n"
          "Path = C:\\Games\\Dravelin\n"
          "EFFECT=9\n"
          "[SOUND]\n" +
          keys(kSoundDefaults) + "[ETC]\n" + keys(kEtcDefaults) + "[Quor]\n" +
          keys(kQuorDefaults) + "Unknown=3\n"),
     kNoEdit,
     "; written by the game\r\n"
     "orphan = before any header\r\n"
     "[Visual]\r\n"
     "\tCustomKey = Some Value  ; note\r\n" +
         keys(kVisualDefaults) +
         "x=1\ry\r\n"
         "cr at the end\r\r\n"
         "\r\n"
         "[Game]\r\n"
         "Name=Zo\xC3\xAB \xFF\xFE\r\n"
         "Path = C:\\Games\\Dravelin\r\n"
         "EFFECT=9\r\n" +
         section("SOUND", kSoundDefaults) + section("ETC", kEtcDefaults) +
         section("Quor", kQuorDefaults) + "Unknown=3\r\n"},
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WriteSettingIni : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteSettingIni, GivesTheExpectedBytes) {
  const WriteCase& c = GetParam();
  TempDir dir;
  place(dir.path(), c.before);
  GameSettings settings;
  c.edit(settings);

  // A failed save ends the test here, since rows that start without a file would then have nothing
  // to read back.
  ASSERT_TRUE(write_game_settings(dir.path(), settings));
  EXPECT_EQ(read_file(dir / "setting.ini"), c.after);
  EXPECT_FALSE(file_exists(dir / "setting.ini.tmp"));
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteSettingIni, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Writes that cannot happen -----------------------------------------------------------------

// True when this process really is kept out of `dir` by its permissions (not so for root).
bool folder_refuses_writes(const std::string& dir) { return ::access(dir.c_str(), W_OK) != 0; }

std::string head(const std::string& path, std::size_t length) {
  std::ifstream stream(path, std::ios::binary);
  // Only `length` bytes are fetched, so the row with the very large file can be checked without
  // loading it whole.
  std::string bytes(length, '\0');
  stream.read(bytes.data(), static_cast<std::streamsize>(length));
  // A shorter file yields a shorter string, and one that cannot be opened yields an empty one, so
  // neither is padded with zero bytes that might hide the difference.
  bytes.resize(static_cast<std::size_t>(stream.gcount()));
  return bytes;
}

struct FailureCase {
  const char* name;
  // Prepares `root` and returns the client folder to save into; nullopt when the system cannot
  // produce the fault for this user.
  std::function<std::optional<std::string>(const std::string& root)> arrange;
};

// The LF line ends and the width of 800 both differ from what a save of the defaults would write,
// so even a partly successful save shows up in the comparison.
const std::string kOldFile = "[Visual]\nRESOLUTIONWIDTH=800\n; the player's own notes\n";

const FailureCase kFailureCases[] = {
    {"TemporaryFileCannotBeCreated",
     [](const std::string& root) -> std::optional<std::string> {
       write_file(root + "/setting.ini", kOldFile);
       // A directory at the temporary file's name cannot be opened for writing, and the entry
       // inside it keeps a plain remove from clearing the way.
       fs::create_directories(root + "/setting.ini.tmp/in_the_way");
       return root;
     }},
    {"ClientFolderMissing",
     [](const std::string& root) -> std::optional<std::string> { return root + "/gone"; }},
    {"ReadOnlyFolder",
     [](const std::string& root) -> std::optional<std::string> {
       // The file has to be written before the folder loses its write permission, or the
       // preparation itself would fail.
       write_file(root + "/setting.ini", kOldFile);
       fs::permissions(root, fs::perms(0555));
       // Root may write in spite of mode 0555. The save would then succeed, so the row is given up
       // and the test skips it.
       if (!folder_refuses_writes(root)) return std::nullopt;
       return root;
     }},
    // A file that is there but cannot be read must not be replaced by the launcher's four
    // sections alone: the game's other settings would be lost.
    {"ExistingFileCannotBeRead",
     [](const std::string& root) -> std::optional<std::string> {
       write_file(root + "/setting.ini", kOldFile);
       fs::permissions(root + "/setting.ini", fs::perms::none);
       // Mode bits do not stop root from reading either, so the effect is checked before the row
       // is used.
       if (::access((root + "/setting.ini").c_str(), R_OK) == 0) return std::nullopt;
       return root;
     }},
    {"ExistingFileTooLargeToHold",
     [](const std::string& root) -> std::optional<std::string> {
       write_file(root + "/setting.ini", kOldFile);
       // Growing the file fills it with zero bytes behind kOldFile, up to 67108864 bytes. The
       // opening bytes stay the same, which is what head() compares later.
       fs::resize_file(root + "/setting.ini", 64ull * 1024 * 1024);  // sparse
       return root;
     }},
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class WriteSettingIniFails : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WriteSettingIniFails, ReportsItAndLeavesTheOldFile) {
  TempDir dir;
  // A subfolder takes the permission changes, so the temporary folder around it keeps its own.
  const std::string root = dir / "client";
  fs::create_directories(root);
  const std::optional<std::string> client_dir = GetParam().arrange(root);
  if (!client_dir) {
    // The write permission returns before the skip leaves the test, so the folder's contents can
    // be deleted again.
    fs::permissions(root, fs::perms(0755));
    GTEST_SKIP() << "permissions do not keep this user out";
  }
  const std::string target = *client_dir + "/setting.ini";
  // False for the row whose client folder is missing. The checks below then ask that no file has
  // appeared, instead of comparing with an old one.
  const bool existed = fs::is_regular_file(target);
  const auto size_before = existed ? fs::file_size(target) : 0;

  EXPECT_FALSE(write_game_settings(*client_dir, GameSettings{}));

  // `root` exists in every row, even where the client folder is the missing "gone" below it.
  // Permissions come back before the checks because head() could not open a file of mode 0000.
  fs::permissions(root, fs::perms(0755));
  if (existed) {
    fs::permissions(target, fs::perms(0644));
    // The size is compared as well because head() looks only at the first bytes and would miss a
    // cut or an addition further on.
    EXPECT_EQ(fs::file_size(target), size_before);
    EXPECT_EQ(head(target, kOldFile.size()), kOldFile);
  } else {
    EXPECT_FALSE(file_exists(target));
  }
  // Asks for a regular file, not for just anything at that name: one row puts a directory there
  // itself, and that one is still in place.
  EXPECT_FALSE(fs::is_regular_file(target + ".tmp")) << "no temporary file is left behind";
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteSettingIniFails, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A client folder other users may write to ------------------------------------------------------

// Another local user who may write the client folder plants setting.ini as a link to a private
// file of the player's. Reading through it would show the file's lines in the game; saving through
// it would copy them into a new file of the folder, for that user to read.
TEST(SettingIniLink, IsNeitherReadNorReplaced) {
  struct Case {
    const char* name;
    // A relative link is resolved from the folder that holds it, so "../outside/secret.ini" in
    // `client` leads to `secret` below.
    const char* target;  // relative to the client folder
  };
  const Case cases[] = {
      {"a private file outside", "../outside/secret.ini"},
      {"nothing", "../outside/missing.ini"},
      {"a folder", "../outside"},
  };
  // Well-formed settings on purpose: if the link were followed, the read would give a width of 800
  // in place of the default 1280.
  const std::string secret_text = "[Visual]\nRESOLUTIONWIDTH=800\nSECRET_TOKEN=hunter2\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string client = dir / "client";
    const std::string secret = dir / "outside/secret.ini";
    write_file(secret, secret_text);
    fs::permissions(secret, fs::perms(0600));
    fs::create_directories(client);
    fs::create_symlink(c.target, client + "/setting.ini");

    EXPECT_EQ(fields(read_game_settings(client)), fields(GameSettings{}))
        << "start-up reads the defaults";
    // This holds for the link to nothing too: a dangling link must not pass for a missing file,
    // for which a save would create a new one.
    EXPECT_FALSE(write_game_settings(client, GameSettings{})) << "a save cannot read the file";
    // Ends the test if the link is gone, because read_symlink() on the next line throws for a path
    // that is no link.
    ASSERT_TRUE(fs::is_symlink(client + "/setting.ini")) << "the link is not replaced";
    EXPECT_EQ(fs::read_symlink(client + "/setting.ini"), c.target);
    EXPECT_EQ(read_file(secret), secret_text);
    EXPECT_EQ(fs::status(secret).permissions(), fs::perms(0600));
    EXPECT_FALSE(file_exists(client + "/setting.ini.tmp"));
  }
}

// No game folder (an empty name): the file's name would be the root's, "/setting.ini".
TEST(SettingIniWithoutAFolder, NothingIsWrittenAnywhere) {
  // Noted beforehand so that the clean-up below removes only a file this call created, not one the
  // machine already had.
  const bool root_had_one = file_exists("/setting.ini");
  EXPECT_FALSE(write_game_settings("", GameSettings{}));
  EXPECT_EQ(file_exists("/setting.ini"), root_had_one) << "written into the root";
  if (!root_had_one && file_exists("/setting.ini")) fs::remove("/setting.ini");
}

TEST(SettingIniMode, TheNewFileKeepsTheRightsOfTheOneItReplaces) {
  struct Case {
    unsigned before;
    unsigned after;
  };
  // With the common mask 022 a file created as 0666 ends up as 0644, so that row passes only if
  // the rights are set explicitly. In the last two rows the set-user-ID, set-group-ID and sticky
  // bits are dropped and the plain rights stay.
  const Case cases[] = {
      {0600, 0600},
      {0640, 0640},
      // Beyond what the usual file-creation mask lets a new file have.
      {0604, 0604},
      {0666, 0666},
      // A file of another user's may carry these; the player's new file never does.
      {04766, 0766},
      {03640, 0640},
  };
  for (const Case& c : cases) {
    // Octal output makes the trace readable as a mode: 0600 would otherwise appear as 384.
    SCOPED_TRACE(::testing::Message() << std::oct << c.before);
    TempDir dir;
    write_file(dir / "setting.ini", "[Game]\nx=1\n");
    fs::permissions(dir / "setting.ini", fs::perms(c.before));
    ASSERT_TRUE(write_game_settings(dir.path(), GameSettings{}));
    EXPECT_EQ(fs::status(dir / "setting.ini").permissions(), fs::perms(c.after));
    // rfind() with position 0 can match only at the very start, so this is a "starts with" check.
    // It proves that the file really was rewritten and not merely left with its old rights.
    EXPECT_EQ(read_file(dir / "setting.ini").rfind("[Game]\r\nx=1\r\n\r\n[Visual]\r\n", 0), 0u);
  }
}

// The client folder itself is the player's choice, links and all.
TEST(SettingIniLink, AClientFolderReachedThroughALinkIsReadAndSaved) {
  TempDir dir;
  write_file(dir / "games/client/setting.ini", "[Visual]\nresolutionwidth=800\n");
  // Only the folder is a link here. The setting.ini inside it is a regular file, unlike in the
  // test above.
  fs::create_directory_symlink(dir / "games/client", dir / "client");
  EXPECT_EQ(read_game_settings(dir / "client").width, 800);
  EXPECT_TRUE(write_game_settings(dir / "client", GameSettings{}));
  // Read by the real path, to show that the save landed in the linked folder.
  EXPECT_EQ(read_file(dir / "games/client/setting.ini").rfind("[Visual]\r\nRESOLUTIONWIDTH=1280\r\n", 0), 0u);
}

// ---- Round trip --------------------------------------------------------------------------------

TEST(SettingIniRoundTrip, WhatIsWrittenReadsBackAndASecondSaveChangesNothing) {
  TempDir dir;
  const std::string foreign = "; game header\n[Game]\nName=Hero\n[Visual]\nCustom=1\n";
  // `foreign` ends inside [Visual], so the two keys appended first belong to that section.
  write_file(dir / "setting.ini", foreign + "resolutionwidth=1024\nwindowmode=-1\n[quor]\nfpscap=60\n");

  GameSettings settings = read_game_settings(dir.path());
  EXPECT_EQ(settings.width, 1024);
  EXPECT_EQ(settings.windowed, -1);
  EXPECT_EQ(settings.fps_cap, 60);

  // What the settings page does on save: new values, the chosen preset applied.
  settings.height = 900;
  settings.sound_fx = 0;
  settings.chat_font_size = 15;
  settings.preset = "medium";
  // Has to run before the save: the file has no key for the preset, so "medium" can come back only
  // by detection from the switches set here.
  apply_preset(settings, settings.preset);
  ASSERT_TRUE(write_game_settings(dir.path(), settings));
  const std::string first = read_file(dir / "setting.ini");

  GameSettings expected = settings;
  // The one field that does not come back as it was: -1 is saved as 1.
  expected.windowed = 1;  // flags are written as 0 or 1
  EXPECT_EQ(fields(read_game_settings(dir.path())), fields(expected));
  EXPECT_EQ(first.rfind("; game header\r\n[Game]\r\nName=Hero\r\n[Visual]\r\nCustom=1\r\n", 0), 0u)
      << first;

  // This time the settings come from the file itself, so `windowed` is already 1. All keys and
  // sections exist by now, so nothing is appended.
  ASSERT_TRUE(write_game_settings(dir.path(), read_game_settings(dir.path())));
  EXPECT_EQ(read_file(dir / "setting.ini"), first) << "a save of what was read is a no-op";
}

}  // namespace
}  // namespace quor::game
