#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "publish.h"
#include "signing_key.h"

namespace quor::publish {
namespace fs = std::filesystem;
namespace {

std::string private_key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw PublishError("OpenSSL could not encode the new key");
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// The key is written to a private temporary file first: the mode is narrowed before a single
// byte of the key is in it, and the finished file appears under its name in one step.
void write_private_file(const std::string& path, const std::string& pem) {
  const std::string temporary = path + ".tmp";
  std::error_code ec;
  {
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) throw PublishError("cannot create " + temporary);
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace, ec);
    const bool written = !ec && std::fwrite(pem.data(), 1, pem.size(), file) == pem.size();
    if (std::fclose(file) != 0 || !written) {
      fs::remove(temporary, ec);
      throw PublishError("cannot write " + temporary);
    }
  }
  // A hard link never replaces an existing file, so a key created meanwhile is not lost.
  fs::create_hard_link(temporary, path, ec);
  if (ec && ec != std::errc::file_exists) {
    // Some file systems have no hard links: fall back to a rename after a last look.
    std::error_code probe;
    if (fs::exists(fs::symlink_status(path, probe))) {
      ec = std::make_error_code(std::errc::file_exists);
    } else {
      ec.clear();
      fs::rename(temporary, path, ec);
    }
  }
  std::error_code ignored;
  fs::remove(temporary, ignored);
  if (ec) {
    throw PublishError(ec == std::errc::file_exists
                           ? "refusing to overwrite existing file: " + path
                           : "cannot create " + path + ": " + ec.message());
  }
}

}  // namespace

std::string generate_key_file(const std::string& path) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) {
    throw PublishError("refusing to overwrite existing file: " + path);
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  if (!key) throw PublishError("OpenSSL could not generate an Ed25519 key");
  const std::string public_hex = public_key_hex(key.get());
  write_private_file(path, private_key_pem(key.get()));
  return public_hex;
}

}  // namespace quor::publish
