/*
 * Starts programs and waits for them, and reads or operates the launcher's window through a Python
 * helper. ScreenReader runs the helper once per request; read() returns its JSON, which
 * accessible() searches and the text, visibility and PLAY checks build on. A window that cannot be
 * read looks like an empty one, so those checks can be polled while the launcher starts.
 */
#include "support/window_driver.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <exception>
#include <filesystem>

#include "quor/build_config.h"
#include "signing_key.h"
#include "support/temp_dir.h"

namespace quor::test {

std::string build_dir() {
  // Cuts the file name off: "/b/out/launcher" gives "/b/out".
  const std::string launcher = QUOR_LAUNCHER_BINARY;
  return launcher.substr(0, launcher.rfind('/'));
}

std::string artifacts_dir() {
  const std::string dir = build_dir() + "/artifacts";
  std::filesystem::create_directories(dir);
  return dir;
}

std::string dev_key_file() { return std::string(QUOR_SOURCE_DIR) + "/keys/dev_release_key.pem"; }

bool build_trusts_the_development_key() {
  std::string built = build::kReleasePublicKeyHex;
  // tolower is undefined for negative values, so the character passes through unsigned char. Only
  // the built-in key is lowered here; the comparison relies on public_hex() giving lower-case
  // digits.
  for (char& c : built) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return built == publish::SigningKey::load(dev_key_file()).public_hex();
}

// Polls every 10 ms without blocking. `pid` must be a child of this process, and a successful wait
// reaps it, so its exit code can be collected only once.
int wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // A child ended by SIGKILL (9) gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Everything the child needs is made before the fork: only async-signal-safe calls after it.
pid_t start_program(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                    const std::string& working_dir, const std::string& log) {
  // These arrays point into the caller's strings. `argv` must not be empty, and its first entry
  // must be a path, since execve does not search PATH.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const std::string& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  const pid_t pid = ::fork();
  // The parent leaves here, with -1 when the fork failed.
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  // Opened before chdir, so a relative log path counts from the parent's working folder.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Status 126 means this set-up failed, 127 that the program could not be executed.
  if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 || ::chdir(working_dir.c_str()) != 0) {
    ::_exit(126);
  }
  ::execve(args[0], args.data(), env.data());
  ::_exit(127);
}

// A failed helper run and output that does not parse both give an empty array, not an exception.
Json ScreenReader::read() const {
  const ProcessOutput out = run("dump", "");
  try {
    return out.exit_code == 0 ? Json::parse(out.out) : Json::array();
  } catch (const std::exception&) {
    return Json::array();
  }
}

bool ScreenReader::press(const std::string& button) const {
  return run("press", button).exit_code == 0;
}

bool ScreenReader::focus(const std::string& id) const { return run("focus", id).exit_code == 0; }

ProcessOutput ScreenReader::run(const std::string& verb, const std::string& what) const {
  std::vector<std::string> args{
      std::string(QUOR_SOURCE_DIR) + "/tests/integration/accessible_window.py", verb,
      "Quor_Launcher"};
  if (!what.empty()) args.push_back(what);
  return run_process("/usr/bin/python3", args, session_, "", 60000);
}

// The first match wins; null stands for no match, which the helpers below test with is_object().
Json accessible(const Json& window, const std::string& id) {
  for (const Json& object : window) {
    if (object.value("id", std::string()) == id) return object;
  }
  return nullptr;
}

std::string read_text(const Json& window, const std::string& id) {
  const Json object = accessible(window, id);
  return object.is_object() ? object.value("text", std::string()) : std::string();
}

bool showing(const Json& window, const std::string& id) {
  const Json object = accessible(window, id);
  return object.is_object() && object.value("showing", false);
}

// The button must also be named "PLAY": enabled under another label, it does not count as ready.
bool play_ready(const Json& window) {
  const Json play = accessible(window, "btnPlay");
  return play.is_object() && play.value("name", std::string()) == "PLAY" &&
         play.value("enabled", false);
}

// read_file() throws for a missing file and the parser for broken text; both become an empty
// string, the same as an absent member.
std::string preference(const std::string& config_path, const char* member) {
  try {
    return Json::parse(read_file(config_path)).value(member, std::string());
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace quor::test
