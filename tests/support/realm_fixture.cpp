/*
 * Publishes a generated client into a temporary folder tree, serves it with nginx and syncs a
 * client folder against it. The constructor creates the folders, publishes the first release and
 * then starts the server. Later publishes replace the content at the same service path, so the
 * running server and its address carry over. Two of them build from a cleared source folder, while
 * republish_source takes that folder as it is.
 */
#include "support/realm_fixture.h"

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/test_keys.h"

namespace quor::test {

Realm::Realm(const std::vector<FixtureFile>& files, const std::string& version,
             const std::vector<std::string>& publish_args)
    : root_("quor-realm"),
      source_dir_(root_.path() + "/source"),
      service_dir_(root_.path() + "/service"),
      client_dir_(root_.path() + "/client"),
      data_dir_(root_.path() + "/data"),
      settings_(test_service_settings()) {
  std::filesystem::create_directories(client_dir_);
  std::filesystem::create_directories(data_dir_);
  std::filesystem::create_directories(source_dir_);
  // This changes the environment of the whole process, so a Realm built later redirects the data
  // folder for an earlier one too.
  setenv("XDG_DATA_HOME", data_dir_.c_str(), 1);
  make_client(source_dir_, files);
  publish_client(source_dir_, service_dir_, version, publish_args);
  nginx_ = std::make_unique<NginxServer>(service_dir_);
}

// Members are destroyed in reverse order of declaration, so nginx_ goes first and root_, which
// holds the served tree, goes last.
Realm::~Realm() = default;

void Realm::republish(const std::vector<FixtureFile>& files, const std::string& version,
                      const std::vector<std::string>& publish_args) {
  // Without the clearing, files missing from the new list would survive from the last release.
  std::filesystem::remove_all(source_dir_);
  std::filesystem::create_directories(source_dir_);
  make_client(source_dir_, files);
  republish_source(version, publish_args);
}

void Realm::republish_source(const std::string& version,
                             const std::vector<std::string>& publish_args) {
  std::vector<std::string> args = publish_args;
  // The publisher reads the old tree through --previous, so that tree must stay until
  // publish_client returns; hence the separate output folder.
  args.insert(args.end(), {"--previous", service_dir_});
  const std::string next = root_.path() + "/service-next";
  std::filesystem::remove_all(next);
  publish_client(source_dir_, next, version, args);
  // nginx keeps serving the same folder: swap the content in place.
  std::filesystem::remove_all(service_dir_);
  // A directory cannot be renamed onto a non-empty one, so the old tree is removed first.
  std::filesystem::rename(next, service_dir_);
}

void Realm::republish_in_place(const std::vector<FixtureFile>& files, const std::string& version,
                               const std::vector<std::string>& publish_args) {
  std::filesystem::remove_all(source_dir_);
  std::filesystem::create_directories(source_dir_);
  make_client(source_dir_, files);
  std::vector<std::string> args = publish_args;
  args.insert(args.end(), {"--previous", service_dir_});
  publish_client(source_dir_, service_dir_, version, args);
}

std::string Realm::client(const std::string& rel) const {
  return rel.empty() ? client_dir_ : client_dir_ + "/" + rel;
}

patch::SyncResult Realm::sync(bool full_check, std::vector<patch::TelemetryEvent>* events,
                              const std::atomic<bool>* cancel) const {
  patch::TelemetryCallback on_telemetry;
  if (events != nullptr) {
    // Events are appended, so a vector reused for a second sync holds both runs.
    on_telemetry = [events](const patch::TelemetryEvent& e) { events->push_back(e); };
  }
  return patch::sync_client(client_dir_, "", base_url(), full_check, false, on_telemetry, {},
                            cancel);
}

patch::SyncResult Realm::sync_via(const std::string& base_url) const {
  return patch::sync_client(client_dir_, "", base_url, false, false, {}, {}, nullptr);
}

std::string Realm::document_address(const std::string& release_member) const {
  const nlohmann::json release = nlohmann::json::parse(read_file(service("release.json")));
  const std::string address = release.at(release_member).get<std::string>();
  // "/a/b.json" becomes "a/b.json". With nothing but slashes the search gives npos, which the min
  // cuts to the size, so the result is empty instead of an exception.
  return address.substr(std::min(address.find_first_not_of('/'), address.size()));
}

void Realm::resign(const std::string& rel) const {
  write_file(service(rel + ".sig"), sign_hex(read_file(service(rel))) + "\n");
}

std::vector<FixtureFile> small_client() {
  return {
      {"engine.exe", 200000, 1},       {"data/ui/panel.dds", 70000, 2},
      {"maps/castle.map", 300000, 3},  {"maps/field.map", 5000, 4},
      {"sound/a.ogg", 0, 5},           {"sound/b.ogg", 131072, 6},
      {"readme.txt", 100, 7},
  };
}

}  // namespace quor::test
