// SHA-256 of the Windows edition from BCrypt (CNG); Ed25519 from libgcrypt, since Windows' own
// cryptography has none.
#include <windows.h>
#include <bcrypt.h>
#include <gcrypt.h>

#include <mutex>
#include <vector>

#include "platform/crypto.h"

namespace quor::platform {
namespace {

// The provider is opened once and shared: BCrypt allows hashes of one provider on many threads.
BCRYPT_ALG_HANDLE sha256_provider() {
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
      return static_cast<BCRYPT_ALG_HANDLE>(nullptr);
    }
    return opened;
  }();
  return provider;
}

bool ok(NTSTATUS status) { return status >= 0; }

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::vector<UCHAR> object;
  bool failed = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  const BCRYPT_ALG_HANDLE provider = sha256_provider();
  DWORD object_length = 0;
  ULONG got = 0;
  state_->failed =
      provider == nullptr ||
      !ok(BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&object_length),
                            sizeof object_length, &got, 0));
  if (state_->failed) return;
  state_->object.assign(object_length, 0);
  state_->failed = !ok(BCryptCreateHash(provider, &state_->hash, state_->object.data(),
                                        object_length, nullptr, 0, 0));
}

Sha256::~Sha256() {
  if (state_->hash != nullptr) BCryptDestroyHash(state_->hash);
}

bool Sha256::update(const void* data, std::size_t length) {
  const auto* bytes = static_cast<const UCHAR*>(data);
  // BCryptHashData takes 32-bit lengths: larger buffers go in pieces.
  while (!state_->failed && length > 0) {
    const ULONG piece = static_cast<ULONG>(length < (1u << 30) ? length : (1u << 30));
    state_->failed = !ok(BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes), piece, 0));
    bytes += piece;
    length -= piece;
  }
  return !state_->failed;
}

bool Sha256::finish(Sha256Digest& digest) {
  if (!state_->failed) {
    state_->failed = !ok(BCryptFinishHash(state_->hash, digest.data(),
                                          static_cast<ULONG>(digest.size()), 0));
  }
  return !state_->failed;
}

namespace {

// libgcrypt must be initialised once before any other call, and told it needs no secure memory:
// the launcher only verifies, it never holds a secret.
bool gcrypt_ready() {
  static const bool ready = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

}  // namespace

bool ed25519_verify(const std::array<std::uint8_t, 64>& signature,
                    const std::array<std::uint8_t, 32>& public_key, const void* message,
                    std::size_t length) {
  if (!gcrypt_ready()) return false;
  gcry_sexp_t key = nullptr;
  gcry_sexp_t signed_value = nullptr;
  gcry_sexp_t data = nullptr;
  // RFC 8032 PureEdDSA: the message itself, hashed by the algorithm (flag eddsa, SHA-512).
  static const unsigned char kEmpty = 0;
  const void* bytes = length > 0 ? message : &kEmpty;
  bool valid =
      gcry_sexp_build(&key, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(public_key.size()), public_key.data()) == 0 &&
      gcry_sexp_build(&signed_value, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32,
                      signature.data(), 32, signature.data() + 32) == 0 &&
      gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(length), bytes) == 0;
  valid = valid && gcry_pk_verify(signed_value, data, key) == 0;
  gcry_sexp_release(data);
  gcry_sexp_release(signed_value);
  gcry_sexp_release(key);
  return valid;
}

}  // namespace quor::platform
