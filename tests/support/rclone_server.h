#pragma once
// `rclone serve webdav` over a folder, on 127.0.0.1 at a port the system picks, as the object
// store an upload goes to: a user and password are required, given to the server and to its
// clients through rclone's environment (RCLONE_USER, RCLONE_CONFIG_<REMOTE>_PASS), and no rclone
// config file of the machine's is read (RCLONE_CONFIG names a file of the test's that does not
// exist). Started in the constructor (throws std::runtime_error when it cannot start), killed in
// the destructor.
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace quor::test {

class RcloneWebdavServer {
 public:
  RcloneWebdavServer(const std::string& root, const std::string& work_dir);
  ~RcloneWebdavServer();
  RcloneWebdavServer(const RcloneWebdavServer&) = delete;
  RcloneWebdavServer& operator=(const RcloneWebdavServer&) = delete;

  int port() const { return port_; }
  // What an rclone client needs in its environment for a remote `name` of this server.
  std::vector<std::pair<std::string, std::string>> client_environment(
      const std::string& name) const;
  // Sets that environment in this process, for the programs it starts.
  void export_client_environment(const std::string& name) const;
  // The password, as it must never appear on a command line.
  const std::string& password() const { return password_; }
  const std::string& obscured_password() const { return obscured_; }

 private:
  void stop();

  std::string work_dir_;
  std::string password_;
  std::string obscured_;
  platform::ChildProcess child_;
  int port_ = 0;
};

}  // namespace quor::test
