#include "game/game_launch.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "game/dxvk.h"
#include "game/wine_support.h"
#include "platform/platform.h"

namespace quor::game {

namespace {

// Every text a launch can end with.
constexpr const char* kExecutableMissing = "Game executable not found in client folder.";
constexpr const char* kDllNotFound =
    "Game exited early (0xC0000135) \u2014 please install Microsoft VC++ x86 Redistributable.";
constexpr const char* kWineMissing =
    "Wine is needed to start the game: engine.exe is a Windows program. Install it (as root: "
    "apt-get install wine), or name Wine's program in the WINE environment variable.";
constexpr const char* kWine32Missing =
    "Wine cannot start the game: its 32-bit support is missing or cannot run on this computer. "
    "Install it as root: dpkg --add-architecture i386 && apt-get update && apt-get install "
    "wine32:i386";

constexpr int kWatchSteps = 50;
constexpr int kWatchStepMs = 100;
constexpr std::uint32_t kDllNotFoundStatus = 0xC0000135u;  // STATUS_DLL_NOT_FOUND
// Wine hands a Windows exit code over as its low byte: 0xC0000135 arrives as 0x35.
constexpr int kWineDllNotFoundStatus = 0x35;
// A shell that cannot execute a program ends with 126; Wine's wrapper script is such a shell.
constexpr int kShellCannotExecute = 126;
constexpr std::uint64_t kOutputTailBytes = 16 * 1024;
// Long enough for a Wine that first makes its prefix (some seconds on a slow disk).
constexpr int kWine32ProbeTimeoutMs = 60000;

// What Wine prints when it fails before the game does: its 32-bit loader is missing, or the
// system cannot execute it.
constexpr std::array<const char*, 7> kWineLoaderFailures = {
    "wine32 is missing",
    "Application could not be started",
    "Exec format error",
    "cannot execute binary file",
    "could not exec the wine loader",
    "could not load kernel32.dll",
    "unable to find wine executable",
};

std::string launch_failed(int error) {
  return "Launch failed (winerr=" + std::to_string(static_cast<unsigned>(error)) + ")";
}

std::string wine_program() {
  const char* chosen = std::getenv("WINE");
  return platform::find_program(chosen != nullptr && chosen[0] != '\0' ? chosen : "wine");
}

void set_variable(std::vector<std::string>& environment, const std::string& name,
                  const std::string& value) {
  const std::string prefix = name + "=";
  for (std::string& entry : environment) {
    if (entry.compare(0, prefix.size(), prefix) == 0) {
      entry = prefix + value;
      return;
    }
  }
  environment.push_back(prefix + value);
}

std::string variable(const std::vector<std::string>& environment, const std::string& name) {
  const std::string prefix = name + "=";
  for (const std::string& entry : environment) {
    if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
  }
  return {};
}

// Wine loads DXVK's d3d9.dll from the game's folder only when told to prefer it to its own.
void prefer_native_d3d9(std::vector<std::string>& environment) {
  const std::string existing = variable(environment, "WINEDLLOVERRIDES");
  set_variable(environment, "WINEDLLOVERRIDES",
               existing.empty() ? "d3d9=n,b" : existing + ";d3d9=n,b");
}

// The game's environment: ours, with the compatibility setting every start carries, and Wine's
// settings when it runs under Wine. The launcher's own environment stays as it is: other
// threads read it.
std::vector<std::string> game_environment(bool under_wine, bool dxvk_enabled) {
  std::vector<std::string> environment = platform::environment_entries();
  set_variable(environment, "__COMPAT_LAYER", "RunAsInvoker");
  if (under_wine) {
    set_variable(environment, "WINEDEBUG", "-all");
    if (dxvk_enabled) prefer_native_d3d9(environment);
  }
  return environment;
}

std::string output_tail(const std::string& path) {
  platform::FileInfo info;
  platform::FileReader reader;
  if (path.empty() || !platform::file_info(path, info) || !reader.open(path)) return {};
  const std::uint64_t start = info.size > kOutputTailBytes ? info.size - kOutputTailBytes : 0;
  std::string tail(static_cast<std::size_t>(info.size - start), '\0');
  const long long got = reader.read_at(start, tail.data(), tail.size());
  tail.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return tail;
}

bool wine_failed_to_start(const StartedGame& game, int exit_status) {
  if (exit_status == kShellCannotExecute) return true;
  const std::string tail = output_tail(game.output_log);
  for (const char* sign : kWineLoaderFailures) {
    if (tail.find(sign) != std::string::npos) return true;
  }
  return false;
}

// Files arrive from the patch service without modes, so a native game is not executable after an
// install; starting it is what PLAY is for, and its bytes are the published ones. make_executable
// changes only a regular file, never the target of a link.
void make_runnable(const std::string& executable) {
  platform::FileInfo info;
  if (platform::file_info(executable, info) && info.is_regular) {
    platform::make_executable(executable);
  }
}

// The game is the file engine.exe of the client folder. A link of that name is not: another user
// who may write the folder could point it at any file of the player's, which PLAY would then make
// executable and run.
bool game_present(const std::string& executable) {
  return !platform::is_symbolic_link(executable) && platform::path_exists(executable);
}

std::string hex_code(unsigned long code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", code);
  return text;
}

}  // namespace

GameLaunchResult start_game(const GameLaunchRequest& request) {
  GameLaunchResult result;
  // No game folder at all: an empty name would be the working folder.
  if (request.client_dir.empty()) {
    result.toast = kExecutableMissing;
    return result;
  }
  // Absolute, because the program path is resolved after the move into the client folder.
  const std::string folder = platform::canonical_path(request.client_dir);
  const std::string executable = folder + "/engine.exe";
  if (!game_present(executable)) {
    result.toast = kExecutableMissing;
    return result;
  }
  apply_dxvk(folder, request.dxvk_enabled);

  StartedGame& game = result.game;
  game.kind = executable_kind(executable);
  game.under_wine = game.kind != ExecutableKind::native && !platform::starts_windows_programs();
  game.output_log = request.output_log;
  platform::ChildStart start;
  if (game.under_wine) {
    const std::string wine = wine_program();
    if (wine.empty()) {
      result.toast = kWineMissing;
      return result;
    }
    start.argv = {wine, executable};
    if (game.kind == ExecutableKind::windows_x86 && !request.wine32_confirmed) {
      const Wine32Support support = probe_wine_32bit(
          wine, game_environment(true, false), folder, request.output_log, kWine32ProbeTimeoutMs);
      if (support == Wine32Support::no) {
        result.toast = kWine32Missing;
        return result;
      }
      // Unknown: the start goes ahead, and what Wine then says explains an early end.
      result.wine32_confirmed = support == Wine32Support::yes;
    }
    result.wine32_confirmed = result.wine32_confirmed || request.wine32_confirmed;
  } else {
    make_runnable(executable);
    start.argv = {executable};
  }
  start.working_dir = folder;
  start.environment = game_environment(game.under_wine, request.dxvk_enabled);
  start.output_path = request.output_log;
  const int error = platform::start_child(start, game.process);
  if (error != 0) result.toast = launch_failed(error);
  return result;
}

std::string early_exit_text(const StartedGame& game, int exit_status) {
  if (game.under_wine && wine_failed_to_start(game, exit_status)) return kWine32Missing;
  if (game.under_wine && exit_status == kWineDllNotFoundStatus) return kDllNotFound;
  // Windows hands the code over whole.
  if (static_cast<std::uint32_t>(exit_status) == kDllNotFoundStatus) return kDllNotFound;
  return "Game exited early (code " + hex_code(static_cast<unsigned long>(exit_status)) +
         ") \u2014 click Verify & Repair or check logs.";
}

FirstSeconds watch_first_seconds(StartedGame& game, const std::atomic<bool>& stop) {
  FirstSeconds seen;
  int exit_status = 0;
  for (int step = 0; step < kWatchSteps && !stop.load(); ++step) {
    const platform::ChildWait wait =
        platform::wait_child(game.process, kWatchStepMs, exit_status);
    if (wait == platform::ChildWait::running) continue;
    if (wait == platform::ChildWait::failed) release_game(game);
    if (wait == platform::ChildWait::ended && exit_status != 0 && !stop.load()) {
      seen.text = early_exit_text(game, exit_status);
    }
    return seen;
  }
  if (stop.load()) {
    release_game(game);
  } else {
    seen.running = true;
  }
  return seen;
}

std::string watch_game(StartedGame& game, const std::atomic<bool>& stop) {
  const FirstSeconds seen = watch_first_seconds(game, stop);
  if (seen.running) release_game(game);
  return seen.text;
}

void wait_for_game_end(StartedGame& game, const std::atomic<bool>& stop) {
  int exit_status = 0;
  while (!stop.load()) {
    const platform::ChildWait wait =
        platform::wait_child(game.process, kWatchStepMs, exit_status);
    if (wait != platform::ChildWait::running) break;
  }
  // Ended (and reaped), a failed wait, or a stop: nothing of the game is held any longer.
  release_game(game);
}

void release_game(StartedGame& game) { platform::release_child(game.process); }

}  // namespace quor::game
