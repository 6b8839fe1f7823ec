#pragma once
// Whether the Wine on this computer can run a 32-bit Windows program, found out before a 32-bit
// game is started: a Wine without its 32-bit part may "start" such a program and end at once
// without a word (Debian's 64-bit Wine 8 tries its experimental WoW64 mode, finds no 32-bit
// system files and ends with exit code 0), so what Wine returns for the game says nothing.
#include <string>
#include <vector>

namespace quor::game {

enum class Wine32Support {
  yes,      // a 32-bit program of Wine's own ran
  no,       // Wine runs, and its 32-bit side did not
  unknown,  // Wine did not answer at all (it could not start, or took too long)
};

// Asks `wine` (with the game's `environment`, in `working_dir`) to run the 32-bit command
// interpreter it ships, from its own 64-bit one; only a 32-bit program that really ran prints the
// answer. A prefix made for 32-bit Windows runs everything as 32-bit and says so. What Wine
// printed goes to `output_path` (the game's output file, which the game's start then replaces).
// Waits at most `timeout_ms`, so a Wine that first makes its prefix has time to.
Wine32Support probe_wine_32bit(const std::string& wine, const std::vector<std::string>& environment,
                               const std::string& working_dir, const std::string& output_path,
                               int timeout_ms);

}  // namespace quor::game
