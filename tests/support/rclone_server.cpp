/*
 * Runs an rclone WebDAV server as a child process and hands out the environment that points an
 * rclone client at it. The constructor obscures the password, starts the child with its output
 * going to a log, then polls that log for the announced port, so a constructor that returns leaves
 * a usable port. That port and the obscured password feed the client environment.
 */
#include "support/rclone_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <stdexcept>

#include "platform/platform.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace quor::test {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr const char* kUser = "uploader";

std::string rclone_program() {
  const std::string program = platform::find_program("rclone");
  if (program.empty()) {
    throw std::runtime_error("rclone is not installed (Debian's package rclone; scripts/lib.sh)");
  }
  return program;
}

// The port the server says it listens on: "... WebDav Server started on http://127.0.0.1:N/".
int announced_port(const std::string& log_path) {
  // The slash after the digits is part of the pattern, so a line caught half written cannot yield
  // a shortened port.
  static const std::regex started("started on http://127\\.0\\.0\\.1:([0-9]+)/");
  std::smatch match;
  std::string log;
  if (file_exists(log_path)) log = read_file(log_path);
  // Zero means not announced yet, a log that does not exist included; a line ending in ":43210/"
  // gives 43210.
  return std::regex_search(log, match, started) ? std::stoi(match[1].str()) : 0;
}

}  // namespace

RcloneWebdavServer::RcloneWebdavServer(const std::string& root, const std::string& work_dir)
    : work_dir_(work_dir), password_("not-on-any-command-line-" + std::to_string(::getpid())) {
  const std::string program = rclone_program();
  write_file(work_dir_ + "/.keep", "");
  const ProcessOutput obscured = run_process(program, {"obscure", password_},
                                             {{"RCLONE_CONFIG", work_dir_ + "/none.conf"}});
  if (obscured.exit_code != 0) throw std::runtime_error("rclone obscure: " + obscured.err);
  obscured_ = obscured.out.substr(0, obscured.out.find('\n'));

  platform::ChildStart start;
  // Loopback only, the folder as it is: no directory cache that would hide a change for minutes.
  start.argv = {program, "serve", "webdav", root, "--addr", "127.0.0.1:0", "--dir-cache-time",
                "0s", "--poll-interval", "0"};
  start.environment = platform::environment_entries();
  start.environment.push_back("RCLONE_CONFIG=" + work_dir_ + "/none.conf");
  start.environment.push_back(std::string("RCLONE_USER=") + kUser);
  start.environment.push_back("RCLONE_PASS=" + password_);
  start.output_path = work_dir_ + "/rclone-serve.log";
  if (platform::start_child(start, child_) != 0) throw std::runtime_error("cannot start rclone");
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  // The short wait on the child both paces the polling and notices an early exit, which ends the
  // loop before the deadline.
  while ((port_ = announced_port(start.output_path)) == 0) {
    int status = 0;
    if (std::chrono::steady_clock::now() > deadline ||
        platform::wait_child(child_, 20, status) != platform::ChildWait::running) {
      // The destructor does not run for a constructor that throws, so the child has to be stopped
      // here.
      stop();
      throw std::runtime_error("rclone serve webdav did not start: " +
                               read_file(start.output_path));
    }
  }
}

RcloneWebdavServer::~RcloneWebdavServer() { stop(); }

void RcloneWebdavServer::stop() {
  // kill() with a pid of 0 or below addresses process groups, so an unset pid must not reach it.
  if (child_.pid <= 0) return;
  ::kill(static_cast<pid_t>(child_.pid), SIGKILL);
  int status = 0;
  platform::wait_child(child_, 10000, status);
  child_ = {};
}

std::vector<std::pair<std::string, std::string>> RcloneWebdavServer::client_environment(
    const std::string& name) const {
  std::string upper;
  for (const char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A remote named "store" gives RCLONE_CONFIG_STORE_TYPE and its siblings.
  const std::string prefix = "RCLONE_CONFIG_" + upper + "_";
  // rclone expects a remote's PASS in obscured form, while the server takes the plain one in
  // RCLONE_PASS.
  return {{"RCLONE_CONFIG", work_dir_ + "/none.conf"},
          {prefix + "TYPE", "webdav"},
          {prefix + "URL", "http://127.0.0.1:" + std::to_string(port_) + "/"},
          {prefix + "VENDOR", "other"},
          {prefix + "USER", kUser},
          {prefix + "PASS", obscured_}};
}

void RcloneWebdavServer::export_client_environment(const std::string& name) const {
  for (const auto& [variable, value] : client_environment(name)) {
    ::setenv(variable.c_str(), value.c_str(), 1);
  }
}

}  // namespace quor::test
