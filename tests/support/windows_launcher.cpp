/*
 * Starts Windows programs under Wine for the Linux tests and publishes the realm they are tested
 * against. A run resolves the program's path, has the Wine prefix set up once per process, then
 * starts the program in the environment that setup used. DevKeyRealm writes a source folder,
 * publishes it into a service folder and then starts nginx there; later releases go into that same
 * folder, which also serves as their --previous.
 */
#include "support/windows_launcher.h"

#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace quor::test {
namespace {

namespace fs = std::filesystem;

std::string dev_key() { return std::string(QUOR_SOURCE_DIR) + "/keys/dev_release_key.pem"; }

}  // namespace

// Meant for absolute paths: "a/b" would become "Z:a\b", which Windows resolves against the current
// folder of drive Z.
std::string windows_path(const std::string& linux_path) {
  std::string path = "Z:" + linux_path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

namespace {

// The empty override for mscoree and mshtml disables both DLLs, which keeps Wine from offering to
// install Mono and Gecko.
const std::vector<std::pair<std::string, std::string>>& wine_environment() {
  static const std::vector<std::pair<std::string, std::string>> environment = {
      {"WINEPREFIX", QUOR_WINDOWS_WINE_PREFIX},
      {"WINEDEBUG", "-all"},
      {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
  return environment;
}

// A new prefix is set up by the first program Wine runs in it, which then prints what it did:
// done once beforehand, so that no launcher's output carries it.
void prepare_prefix() {
  // The static's initialiser runs once per process, and threads arriving meanwhile wait for it; if
  // it throws, the next call tries again.
  static const bool prepared = [] {
    run_process(kWine64, {"wineboot", "--init"}, wine_environment(), "", 300000);
    return true;
  }();
  (void)prepared;
}

}  // namespace

ProcessOutput run_windows_launcher(const std::vector<std::string>& args, int timeout_ms) {
  return run_windows_program(QUOR_WINDOWS_LAUNCHER_BINARY, args, timeout_ms);
}

ProcessOutput run_windows_program(const std::string& name, const std::vector<std::string>& args,
                                  int timeout_ms) {
  const std::string program =
      name.find('/') == std::string::npos ? std::string(QUOR_WINDOWS_TEST_PROGRAMS) + "/" + name
                                          : name;
  // Checked before the prefix is prepared, so a missing build is reported at once.
  if (!fs::exists(program)) {
    throw std::runtime_error(program +
                             " is missing: build the Windows edition with scripts/build_windows.sh");
  }
  prepare_prefix();
  std::vector<std::string> full{program};
  full.insert(full.end(), args.begin(), args.end());
  return run_process(kWine64, full, wine_environment(), "", timeout_ms);
}

std::string wine_user_name() {
  const char* user = std::getenv("USER");
  if (user != nullptr && *user != '\0') return user;
  return ::getuid() == 0 ? "root" : "user";
}

std::string windows_data_dir() {
  return std::string(QUOR_WINDOWS_WINE_PREFIX) + "/drive_c/users/" + wine_user_name() +
         "/AppData/Local/Quor";
}

std::string without_carriage_returns(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A CR goes only when an LF follows directly: "a\r\r\n" becomes "a\r\n", and a lone CR stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

DevKeyRealm::DevKeyRealm(const std::vector<FixtureFile>& files, const std::string& version,
                         const std::vector<std::string>& publish_args)
    : publish_args_(publish_args) {
  make_client(root_ / "source", files);
  publish(version, publish_args);
  // Started last, once a release exists to serve; being declared after root_, it is also destroyed
  // before the folder it serves.
  nginx_ = std::make_unique<NginxServer>(root_ / "service");
}

void DevKeyRealm::republish(const std::vector<FixtureFile>& files, const std::string& version,
                            const std::vector<std::string>& extra_args) {
  // Cleared first, or files absent from the new list would be published again.
  fs::remove_all(root_ / "source");
  make_client(root_ / "source", files);
  // A copy, so --previous and this call's extra arguments don't carry over to later releases.
  std::vector<std::string> args = publish_args_;
  args.insert(args.end(), {"--previous", root_ / "service"});
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  publish(version, args);
}

void DevKeyRealm::republish_source(const std::string& version) {
  std::vector<std::string> args = publish_args_;
  args.insert(args.end(), {"--previous", root_ / "service"});
  publish(version, args);
}

void DevKeyRealm::publish(const std::string& version, const std::vector<std::string>& extra_args) {
  std::vector<std::string> args = {"build",          "--key",  dev_key(),
                                   "--client",       root_ / "source",
                                   "--out",          root_ / "service",
                                   "--game-version", version};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  const ProcessOutput published = run_process(QUOR_PUBLISH_BINARY, args);
  if (published.exit_code != 0) {
    throw std::runtime_error("quor_publish build failed: " + published.err);
  }
}

}  // namespace quor::test
