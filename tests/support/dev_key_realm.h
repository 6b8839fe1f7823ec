#pragma once
// A realm for tests that run the launcher binary as a process of its own. Such a process cannot
// take the test key through the settings seam, so this realm is signed with the development
// release key of keys/, which the binary trusts only when it was built with that key's public
// half (the default). Tests that need the binary to accept the realm skip otherwise.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace quor::test {

// True when the launcher binary of this build trusts documents signed with the development key.
bool launcher_trusts_dev_key();

class DevKeyRealm {
 public:
  DevKeyRealm();  // an empty service folder, already served
  ~DevKeyRealm();

  // Publishes `client_dir` as release `version` over the served tree; a second publish passes the
  // first as the previous release, so unchanged files keep their version label. Throws
  // std::runtime_error with the tool's message on failure.
  void publish(const std::string& client_dir, const std::string& version,
               const std::vector<std::string>& publish_args = {"--chunk-size", "65536"});

  std::string base_url() const { return nginx_->base_url(); }
  const NginxServer& nginx() const { return *nginx_; }
  std::string path(const std::string& rel) const { return root_ / rel; }
  std::string service(const std::string& rel) const { return service_dir_ + "/" + rel; }
  // The launcher's data folder for child processes (XDG_DATA_HOME), and the stamp cache in it.
  const std::string& data_home() const { return data_home_; }
  std::string stamp_cache() const { return data_home_ + "/Quor/file_index.json"; }
  std::vector<std::pair<std::string, std::string>> child_env() const {
    return {{"XDG_DATA_HOME", data_home_}};
  }

 private:
  TempDir root_;
  std::string service_dir_, data_home_;
  bool published_ = false;
  std::unique_ptr<NginxServer> nginx_;
};

}  // namespace quor::test
