#pragma once
// A whole demo realm for engine tests: a generated client published with quor_publish (signed
// with the test key), served by a real nginx on loopback, an empty client folder to sync into and
// a private data folder (XDG_DATA_HOME) for the stamp cache.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "patch/release/service_settings.h"
#include "quor/patch/sync.h"
#include "support/client_fixture.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace quor::test {

class Realm {
 public:
  // Publishes `files` as release `version`; `publish_args` go to the publish tool.
  explicit Realm(const std::vector<FixtureFile>& files, const std::string& version = "1.0.0",
                 const std::vector<std::string>& publish_args = {"--chunk-size", "65536"});
  ~Realm();

  // Rebuilds the source client with `files` and publishes it again over the served tree.
  void republish(const std::vector<FixtureFile>& files, const std::string& version,
                 const std::vector<std::string>& publish_args = {"--chunk-size", "65536"});
  // Publishes the source folder as it stands -- a test may have written files of its own into
  // it -- over the served tree, like republish.
  void republish_source(const std::string& version,
                        const std::vector<std::string>& publish_args = {"--chunk-size", "65536"});
  // Rebuilds the source client with `files` and publishes it straight into the served tree, the
  // way an operator rebuilds a live realm, while nginx goes on serving it.
  void republish_in_place(const std::vector<FixtureFile>& files, const std::string& version,
                          const std::vector<std::string>& publish_args = {"--chunk-size",
                                                                          "65536"});

  patch::SyncResult sync(bool full_check = false,
                         std::vector<patch::TelemetryEvent>* events = nullptr,
                         const std::atomic<bool>* cancel = nullptr) const;

  // A sync run against another address than nginx's own (a proxy in front of it).
  patch::SyncResult sync_via(const std::string& base_url) const;

  std::string base_url() const { return nginx_->base_url(); }
  const NginxServer& nginx() const { return *nginx_; }
  NginxServer& nginx() { return *nginx_; }  // to take the service down and up again
  const std::string& root() const { return root_.path(); }
  std::string source(const std::string& rel) const { return source_dir_ + "/" + rel; }
  std::string client(const std::string& rel = "") const;
  std::string service(const std::string& rel) const { return service_dir_ + "/" + rel; }
  const std::string& client_dir() const { return client_dir_; }
  const std::string& data_dir() const { return data_dir_; }

  // The served document that the release names in `release_member` ("manifest_url",
  // "manifest_zst_url", "verify_zst_url", "changelog_url"): its address relative to the tree, and
  // its path on disk.
  std::string document_address(const std::string& release_member) const;
  std::string document(const std::string& release_member) const {
    return service(document_address(release_member));
  }
  // Re-signs a document of the served tree (by its address relative to the tree) after a test
  // edited it.
  void resign(const std::string& rel) const;
  // Edits release.json with `edit` and re-signs it.
  template <typename Edit>
  void edit_release(Edit edit) const;

 private:
  TempDir root_;
  std::string source_dir_, service_dir_, client_dir_, data_dir_;
  patch::testing::ScopedServiceSettings settings_;
  std::unique_ptr<NginxServer> nginx_;
};

// The files of the served release as the publisher listed them (path -> content of source).
std::vector<FixtureFile> small_client();

}  // namespace quor::test

#include "support/realm_fixture_inl.h"
