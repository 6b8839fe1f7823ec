#include "support/dev_key_realm.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "publish.h"
#include "quor/build_config.h"
#include "signing_key.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;

std::string dev_key_file() { return std::string(QUOR_SOURCE_DIR) + "/keys/dev_release_key.pem"; }

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

bool launcher_trusts_dev_key() {
  static const bool trusted = [] {
    try {
      return publish::SigningKey::load(dev_key_file()).public_hex() ==
             lower(build::kReleasePublicKeyHex);
    } catch (const std::exception&) {
      return false;
    }
  }();
  return trusted;
}

DevKeyRealm::DevKeyRealm()
    : root_("quor-devrealm"),
      service_dir_(root_ / "service"),
      data_home_(root_ / "data") {
  fs::create_directories(service_dir_);
  fs::create_directories(data_home_);
  nginx_ = std::make_unique<NginxServer>(service_dir_);
}

DevKeyRealm::~DevKeyRealm() = default;

void DevKeyRealm::publish(const std::string& client_dir, const std::string& version,
                          const std::vector<std::string>& publish_args) {
  const std::string next = root_ / "service-next";
  fs::remove_all(next);
  std::vector<std::string> args{"build",  "--key", dev_key_file(), "--client",     client_dir,
                                "--out",  next,    "--game-version", version};
  args.insert(args.end(), publish_args.begin(), publish_args.end());
  if (published_) args.insert(args.end(), {"--previous", service_dir_});
  std::ostringstream out, err;
  if (publish::publish_main(args, out, err) != 0) {
    throw std::runtime_error("quor_publish build failed: " + err.str());
  }
  // nginx keeps serving the same folder: swap the content in place.
  fs::remove_all(service_dir_);
  fs::rename(next, service_dir_);
  published_ = true;
}

}  // namespace quor::test
