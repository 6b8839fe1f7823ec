// SHA-256 of the Windows edition from BCrypt (CNG); Ed25519 from libgcrypt, since Windows' own
// cryptography has none.
#include <windows.h>
#include <bcrypt.h>
#include <gcrypt.h>

#include <algorithm>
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


// Little-endian bytes (as Ed25519 writes numbers) as an MPI.
gcry_mpi_t mpi_from_little_endian(const std::uint8_t* bytes, std::size_t length) {
  std::vector<std::uint8_t> big(bytes, bytes + length);
  std::reverse(big.begin(), big.end());
  gcry_mpi_t value = nullptr;
  if (gcry_mpi_scan(&value, GCRYMPI_FMT_USG, big.data(), big.size(), nullptr) != 0) return nullptr;
  return value;
}

// A 32-byte point encoding, decoded on the curve; null when it names no point.
gcry_mpi_point_t decode_point(const std::uint8_t* encoding, gcry_ctx_t curve) {
  gcry_mpi_t raw = gcry_mpi_set_opaque_copy(nullptr, encoding, 256);
  gcry_mpi_point_t point = gcry_mpi_point_new(0);
  const bool decoded = raw != nullptr && gcry_mpi_ec_decode_point(point, raw, curve) == 0 &&
                       gcry_mpi_ec_curve_point(point, curve);
  gcry_mpi_release(raw);
  if (!decoded) {
    gcry_mpi_point_release(point);
    return nullptr;
  }
  return point;
}

bool same_point(gcry_mpi_point_t a, gcry_mpi_point_t b, gcry_ctx_t curve) {
  gcry_mpi_t ax = gcry_mpi_new(0), ay = gcry_mpi_new(0), bx = gcry_mpi_new(0),
             by = gcry_mpi_new(0);
  const bool same = gcry_mpi_ec_get_affine(ax, ay, a, curve) == 0 &&
                    gcry_mpi_ec_get_affine(bx, by, b, curve) == 0 &&
                    gcry_mpi_cmp(ax, bx) == 0 && gcry_mpi_cmp(ay, by) == 0;
  for (gcry_mpi_t value : {ax, ay, bx, by}) gcry_mpi_release(value);
  return same;
}

// The curve and everything one check allocates, released together.
class Ed25519Check {
 public:
  Ed25519Check() {
    if (gcry_mpi_ec_new(&curve_, nullptr, "Ed25519") != 0) curve_ = nullptr;
  }
  ~Ed25519Check() {
    for (gcry_mpi_point_t point : points_) gcry_mpi_point_release(point);
    for (gcry_mpi_t value : values_) gcry_mpi_release(value);
    gcry_ctx_release(curve_);
  }
  Ed25519Check(const Ed25519Check&) = delete;
  Ed25519Check& operator=(const Ed25519Check&) = delete;
  bool ready() const { return curve_ != nullptr; }

  bool verify(const std::array<std::uint8_t, 64>& signature,
              const std::array<std::uint8_t, 32>& public_key, const void* message,
              std::size_t length) {
    gcry_mpi_point_t a = keep(decode_point(public_key.data(), curve_));
    gcry_mpi_point_t r = keep(decode_point(signature.data(), curve_));
    gcry_mpi_t order = keep(gcry_mpi_ec_get_mpi("n", curve_, 1));
    gcry_mpi_t s = keep(mpi_from_little_endian(signature.data() + 32, 32));
    gcry_mpi_t k = keep(challenge(signature, public_key, message, length));
    gcry_mpi_point_t base = keep(gcry_mpi_ec_get_point("g", curve_, 1));
    if (!a || !r || !order || !s || !k || !base) return false;
    if (gcry_mpi_cmp(s, order) >= 0) return false;  // S must be below the group order
    gcry_mpi_mod(k, k, order);
    gcry_mpi_point_t left = keep(gcry_mpi_point_new(0));
    gcry_mpi_point_t k_a = keep(gcry_mpi_point_new(0));
    gcry_mpi_point_t right = keep(gcry_mpi_point_new(0));
    gcry_mpi_ec_mul(left, s, base, curve_);
    gcry_mpi_ec_mul(k_a, k, a, curve_);
    gcry_mpi_ec_add(right, r, k_a, curve_);
    return same_point(left, right, curve_);
  }

 private:
  // k = SHA-512(R || A || M) as a little-endian number.
  static gcry_mpi_t challenge(const std::array<std::uint8_t, 64>& signature,
                              const std::array<std::uint8_t, 32>& public_key,
                              const void* message, std::size_t length) {
    gcry_md_hd_t hash = nullptr;
    if (gcry_md_open(&hash, GCRY_MD_SHA512, 0) != 0) return nullptr;
    gcry_md_write(hash, signature.data(), 32);
    gcry_md_write(hash, public_key.data(), public_key.size());
    if (length > 0) gcry_md_write(hash, message, length);
    const unsigned char* digest = gcry_md_read(hash, GCRY_MD_SHA512);
    gcry_mpi_t k = digest != nullptr ? mpi_from_little_endian(digest, 64) : nullptr;
    gcry_md_close(hash);
    return k;
  }
  gcry_mpi_t keep(gcry_mpi_t value) {
    if (value != nullptr) values_.push_back(value);
    return value;
  }
  gcry_mpi_point_t keep(gcry_mpi_point_t point) {
    if (point != nullptr) points_.push_back(point);
    return point;
  }

  gcry_ctx_t curve_ = nullptr;
  std::vector<gcry_mpi_t> values_;
  std::vector<gcry_mpi_point_t> points_;
};

}  // namespace

// RFC 8032 verification (cofactorless, as OpenSSL does it): with k = SHA-512(R || A || M) mod L,
// the signature (R, S) is valid when S < L and [S]B = R + [k]A. libgcrypt's own gcry_pk_verify
// cannot be used for documents: its S-expressions hold at most 65,535 bytes per value, and a
// larger message makes it abort. So the message goes to libgcrypt's SHA-512 as it stands,
// and the group equation is checked with libgcrypt's Ed25519 arithmetic and point decoding.
bool ed25519_verify(const std::array<std::uint8_t, 64>& signature,
                    const std::array<std::uint8_t, 32>& public_key, const void* message,
                    std::size_t length) {
  if (!gcrypt_ready()) return false;
  Ed25519Check check;
  return check.ready() && check.verify(signature, public_key, message, length);
}

}  // namespace quor::platform
