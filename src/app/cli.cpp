#include "app/cli.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>

#include "app/console_progress.h"
#include "app/game_folder.h"
#include "app/launcher_config.h"
#include "app/window_mode.h"
#include "common/text.h"
#include "platform/edition.h"
#include "platform/page_host.h"
#include "platform/platform.h"
#include "quor/build_config.h"
#include "quor/patch/sync.h"

namespace quor::app {

namespace {

// Each mode's words after the program's name; the usage texts name the edition's own program
// ("Quor_Launcher.exe" on Windows, "Quor_Launcher" on Linux).
constexpr const char* kApplyUpdateWords =
    "--apply-update <pid> <staged_exe> <target_exe> [--no-relaunch]";
constexpr const char* kSelfTestWords = "--verify-self-test <base_url> <work_dir>";
constexpr const char* kBenchWords =
    "--bench-verify [<base_url> <client_dir>] [--full] [--limit-rate <KiB/s>]";
constexpr const char* kVerifyOnlyWords = "--verify-only <base_url> <client_dir> [--full]";
constexpr const char* kUnknownOption =
    "Unknown CLI option. Supported: --bench-verify | --verify-self-test | --apply-update\n";

std::string usage_text(const char* words) {
  return std::string("Usage: ") + platform::launcher_edition().program_name + " " + words + "\n";
}

// Both the C and the C++ streams: the engine's transcripts may use either.
void flush_output() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

int usage_error(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  flush_output();
  return 2;
}

// A member of the wrong JSON type in a signed document or the stamp cache leaves the engine as
// an exception; a console mode ends on it like on any other failure.
int report_exception(const std::exception& error) {
  std::fprintf(stderr, "%s\n", error.what());
  flush_output();
  return 1;
}

// The folder of the running executable: what comes before its last separator; "." when it has
// none.
std::string module_dir() {
  const std::string path = platform::executable_path();
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

int run_apply_update(const std::vector<std::string>& argv) {
  if (argv.size() < 5) {
    platform::attach_console();
    return usage_error(usage_text(kApplyUpdateWords));
  }
  const auto pid = static_cast<std::int32_t>(parse_decimal_i32(argv[2]));
  const bool relaunch = !(argv.size() >= 6 && iequals_ascii(argv[5], "--no-relaunch"));
  try {
    return patch::apply_update(pid, argv[3], argv[4], relaunch);
  } catch (const std::exception& error) {
    return report_exception(error);
  }
}

int run_verify_self_test(const std::vector<std::string>& argv) {
  platform::attach_console();
  if (argv.size() < 4) return usage_error(usage_text(kSelfTestWords));
  int result = 1;
  ProgressLine line;
  // A terminal gets a live status line; redirected output stays exactly the transcript.
  const patch::TelemetryCallback on_telemetry =
      platform::stderr_is_terminal() ? progress_callback(line) : patch::TelemetryCallback{};
  try {
    result = patch::run_self_test(argv[2], argv[3], on_telemetry);
  } catch (const std::exception& error) {
    clear_progress(line);
    return report_exception(error);
  }
  flush_output();
  return result;
}

struct BenchArguments {
  std::string base_url;
  std::string client_dir;
  bool full_check = false;
  patch::SyncOptions options;
};

// Far beyond any line (1 PiB/s); a longer number is a typing error.
constexpr std::uint64_t kMaxLimitKiB = 1ull << 40;

// A limit in KiB per second: decimal digits only; 0 means no limit.
bool parse_limit_kib(const std::string& word, std::uint64_t& kib) {
  if (word.empty() || word.size() > 13) return false;
  for (const char c : word) {
    if (c < '0' || c > '9') return false;
  }
  kib = parse_decimal_u64(word);
  return kib <= kMaxLimitKiB;
}

// The options after the service address and the folder, in any order. The first word that is
// none of them ends the options and is ignored with every word after it; false for a limit
// without a valid value.
bool parse_bench_options(const std::vector<std::string>& argv, std::size_t first,
                         BenchArguments& bench) {
  for (std::size_t i = first; i < argv.size(); ++i) {
    if (iequals_ascii(argv[i], "--full")) {
      bench.full_check = true;
    } else if (iequals_ascii(argv[i], "--limit-rate")) {
      if (i + 1 >= argv.size() ||
          !parse_limit_kib(argv[i + 1], bench.options.download_limit_kib)) {
        return false;
      }
      ++i;
    } else {
      break;
    }
  }
  return true;
}

// False when the words fit none of the accepted forms.
bool parse_bench_arguments(const std::vector<std::string>& argv, BenchArguments& bench) {
  const std::size_t argc = argv.size();
  if (argc == 2 || (argc == 3 && iequals_ascii(argv[2], "--full"))) {
    const LauncherConfig config = load_launcher_config(module_dir());
    bench.base_url = config.patch_base_url;
    bench.client_dir = config.client_dir;
    // The release the player's own runs follow.
    bench.options.channel = config.channel;
    bench.full_check = argc == 3;
    return true;
  }
  if (argc >= 4) {
    bench.base_url = argv[2];
    bench.client_dir = argv[3];
    return parse_bench_options(argv, 4, bench);
  }
  return false;
}

patch::SyncResult run_bench_sync(const BenchArguments& bench) {
  // No game folder in the preferences, or an empty word: the engine would take the files' names
  // from the root.
  if (bench.client_dir.empty()) {
    patch::SyncResult none;
    none.error = kNoGameFolder;
    return none;
  }
  // A terminal gets a live status line; redirected output stays exactly the summary line.
  if (!platform::stderr_is_terminal()) {
    return patch::sync_client(bench.client_dir, "", bench.base_url, bench.full_check, false, {},
                              {}, nullptr, bench.options);
  }
  ProgressLine line;
  const patch::TelemetryCallback on_telemetry = [&line](const patch::TelemetryEvent& event) {
    draw_progress(line, event);
  };
  try {
    patch::SyncResult result = patch::sync_client(bench.client_dir, "", bench.base_url,
                                                  bench.full_check, false, on_telemetry, {},
                                                  nullptr, bench.options);
    end_progress(line);
    return result;
  } catch (...) {
    end_progress(line);
    throw;
  }
}

int run_bench_verify(const std::vector<std::string>& argv) {
  platform::attach_console();
  BenchArguments bench;
  if (!parse_bench_arguments(argv, bench)) return usage_error(usage_text(kBenchWords));
  patch::SyncResult result;
  try {
    result = run_bench_sync(bench);
  } catch (const std::exception& error) {
    return report_exception(error);
  }
  std::printf("[BENCH_VERIFY] ok=%d up_to_date=%d verified=%llu updated=%llu ms=%.1f err=%s\n",
              result.ok ? 1 : 0, result.up_to_date ? 1 : 0,
              static_cast<unsigned long long>(result.files_verified),
              static_cast<unsigned long long>(result.files_updated), result.elapsed_ms,
              result.error.c_str());
  flush_output();
  return result.ok ? 0 : 1;
}

// A check that changes nothing: one line per damaged file, then a summary line; 0 when the
// client is intact, 1 when it is not or the check failed, 2 for wrong words.
int run_verify_only(const std::vector<std::string>& argv) {
  platform::attach_console();
  const bool full = argv.size() == 5 && iequals_ascii(argv[4], "--full");
  if (argv.size() < 4 || argv.size() > 5 || (argv.size() == 5 && !full) || argv[3].empty()) {
    return usage_error(usage_text(kVerifyOnlyWords));
  }
  patch::CheckReport report;
  try {
    report = patch::check_client(argv[3], argv[2], full);
  } catch (const std::exception& error) {
    return report_exception(error);
  }
  for (const patch::DamagedFile& file : report.damaged) {
    std::printf("%s %s\n", file.kind.c_str(), file.path.c_str());
  }
  for (const patch::DamagedFile& file : report.unreadable) {
    std::printf("%s (%s) %s\n", file.kind.c_str(), file.reason.c_str(), file.path.c_str());
  }
  // A file that could not be read is not known to be intact either.
  const bool intact = report.ok && report.damaged.empty() && report.unreadable.empty();
  std::printf("[VERIFY_ONLY] ok=%d intact=%d verified=%llu damaged=%llu download_chunks=%llu "
              "download_bytes=%llu ms=%.1f err=%s\n",
              report.ok ? 1 : 0, intact ? 1 : 0,
              static_cast<unsigned long long>(report.files_verified),
              static_cast<unsigned long long>(report.damaged.size()),
              static_cast<unsigned long long>(report.download_chunks),
              static_cast<unsigned long long>(report.download_bytes), report.elapsed_ms,
              report.error.c_str());
  flush_output();
  return intact ? 0 : 1;
}

// ---- --help and --version ----

std::string help_text() {
  const std::string program = platform::launcher_edition().program_name;
  const auto form = [&](const std::string& words, const char* what) {
    return "  " + program + (words.empty() ? "" : " " + words) + "\n      " + what + "\n";
  };
  return std::string("OSMARIND Launcher ") + build::kLauncherVersion +
         " keeps the Dravelin game of the OSMARIND realm up to date\nand starts it.\n\n"
         "Usage:\n" +
         form("", "Opens the window; a second start brings the open one to the front.") +
         form(kVerifyOnlyWords, "Checks a game folder against the realm; changes nothing.") +
         form(kBenchWords, "Checks a game folder, repairs it and prints one summary line.") +
         form(kSelfTestWords, "Installs the game into an empty folder and checks the result.") +
         form(kApplyUpdateWords, "Finishes the launcher's own update (the launcher starts it).") +
         form("--help", "Shows this text.") + form("--version", "Shows the launcher's version.") +
         "\nOption words ignore letter case. Exit codes: 0 done (a check: intact), 1 failed\n"
         "(a check: damaged), 2 wrong words; the self-test ends with 2 or 3 when its\n"
         "second or third check fails.\n";
}

std::string version_text() {
  return std::string(platform::launcher_edition().program_name) + " " + build::kLauncherVersion +
         " (OSMARIND Launcher)\n";
}

int print_and_succeed(const std::string& text) {
  platform::attach_console();
  std::fputs(text.c_str(), stdout);
  flush_output();
  return 0;
}

}  // namespace

int run_launcher(const std::vector<std::string>& argv) {
  if (argv.size() < 2) return run_window_mode(platform::open_desktop_page_host);
  const std::string& option = argv[1];
  if (iequals_ascii(option, "--apply-update")) return run_apply_update(argv);
  if (iequals_ascii(option, "--verify-self-test")) return run_verify_self_test(argv);
  if (iequals_ascii(option, "--bench-verify")) return run_bench_verify(argv);
  if (iequals_ascii(option, "--verify-only")) return run_verify_only(argv);
  if (iequals_ascii(option, "--help")) return print_and_succeed(help_text());
  if (iequals_ascii(option, "--version")) return print_and_succeed(version_text());
  if (option.size() >= 2 && starts_with(option, "--")) {
    platform::attach_console();
    return usage_error(kUnknownOption);
  }
  // Any other word (a file dropped on the launcher, "-x", "/x") is ignored, as without one.
  return run_window_mode(platform::open_desktop_page_host);
}

}  // namespace quor::app
