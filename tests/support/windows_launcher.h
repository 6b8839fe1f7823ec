#pragma once
// The Windows edition's Quor_Launcher.exe (cross-built in build-mingw/) run under 64-bit Wine from
// the Linux tests, against a realm signed with the development key: the key both editions are
// built with unless told otherwise, so the very same service answers either launcher.
#include <memory>
#include <string>
#include <vector>

#include "support/client_fixture.h"
#include "support/nginx_server.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace quor::test {

// The 64-bit Wine loader every Windows program of the tests runs under.
inline const char* const kWine64 = "/usr/lib/wine/wine64";

// The name of the user's folder under drive_c/users in a Wine prefix (Wine takes $USER).
std::string wine_user_name();

// "Z:\work\x" for "/work/x": how a Windows program under Wine names a Linux path.
std::string windows_path(const std::string& linux_path);

// Runs Quor_Launcher.exe under wine64 in the prefix of these tests, quietly (WINEDEBUG=-all).
ProcessOutput run_windows_launcher(const std::vector<std::string>& args, int timeout_ms = 300000);
// The same for another program of the Windows build (its tests' helpers, by file name).
ProcessOutput run_windows_program(const std::string& name, const std::vector<std::string>& args,
                                  int timeout_ms = 300000);

// The Windows launcher's data folder (%LOCALAPPDATA%\Quor) seen from Linux.
std::string windows_data_dir();

// Text with every CR of a CR LF line end removed: the Windows edition's console text is in text
// mode, as Windows programs write it.
std::string without_carriage_returns(std::string text);

// A realm published with quor_publish and the development key, served by nginx on loopback.
class DevKeyRealm {
 public:
  explicit DevKeyRealm(const std::vector<FixtureFile>& files, const std::string& version = "1.0.0",
                       const std::vector<std::string>& publish_args = {"--chunk-size", "65536"});
  std::string base_url() const { return nginx_->base_url(); }
  int port() const { return nginx_->port(); }
  // Requests served so far whose address begins with `prefix`.
  int requests(const std::string& prefix) const { return nginx_->request_count(prefix); }
  const NginxServer& nginx() const { return *nginx_; }
  std::string source(const std::string& rel) const { return root_ / ("source/" + rel); }
  std::string service(const std::string& rel) const { return root_ / ("service/" + rel); }
  const std::string& root() const { return root_.path(); }
  // Publishes `files` as `version` over the served tree, cut as the first release was.
  void republish(const std::vector<FixtureFile>& files, const std::string& version,
                 const std::vector<std::string>& extra_args = {});
  // Publishes the source folder as it stands (a test may have put files of its own there) as
  // `version` over the served tree.
  void republish_source(const std::string& version);

 private:
  void publish(const std::string& version, const std::vector<std::string>& extra_args);
  TempDir root_{"quor-win-realm"};
  std::vector<std::string> publish_args_;  // those of the first release
  std::unique_ptr<NginxServer> nginx_;
};

}  // namespace quor::test
