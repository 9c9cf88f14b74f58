/*
 * Verifies Ed25519 signatures with libgcrypt and puts its own checks in front of the library call.
 * ed25519_verify tests the signature length, then the scalar, then the key, and only after that
 * builds the S-expressions for gcry_pk_verify. A refusal carries no reason, as the result is just
 * true or false.
 */
#include "updater/ed25519.hpp"

#include <gcrypt.h>

#include "common/random.hpp"

namespace ovrim::updater {

namespace {

// The order of the base point, 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// p = 2^255 - 19 and the curve constant d = -121665 / 121666 mod p.
constexpr const char* kFieldPrimeHex =
    "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED";
constexpr const char* kCurveDHex =
    "52036CEE2B6FFE738CC740797779E89800700A4D4141D8AB75EB4DCA135978A3";

// Owns one libgcrypt integer. Copying is disabled because two owners would release the same
// handle. A null handle lets gcry_mpi_scan allocate the number, while results of the modular
// arithmetic need an allocated one, hence Mpi(0) below.
struct Mpi {
  gcry_mpi_t m = nullptr;
  Mpi() = default;
  explicit Mpi(unsigned long value) : m(gcry_mpi_set_ui(nullptr, value)) {}
  ~Mpi() { gcry_mpi_release(m); }
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
};

struct Sexp {
  gcry_sexp_t s = nullptr;
  ~Sexp() { gcry_sexp_release(s); }
};

bool build_key(std::span<const std::uint8_t> key, Sexp& out) {
  return gcry_sexp_build(&out.s, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))",
                         static_cast<int>(key.size()), key.data()) == 0;
}

}  // namespace

// Compares from the most significant byte, index 31, downwards; the first difference decides. For
// the order minus one, only byte 0 differs, and 0xec < 0xed gives true.
bool ed25519_scalar_reduced(std::span<const std::uint8_t, 32> scalar) {
  for (std::size_t i = 32; i-- > 0;) {
    if (scalar[i] != kGroupOrder[i]) return scalar[i] < kGroupOrder[i];
  }
  return false;  // equal to the order
}

bool ed25519_public_key_valid(std::span<const std::uint8_t> key) {
  if (key.size() != kEd25519KeyBytes) return false;
  common::ensure_crypto_ready();
  // RFC 8032 5.1.3: y (the low 255 bits) must be below p, and x^2 = (y^2 - 1) / (d y^2 + 1) must
  // have a square root; x = 0 with the sign bit set is no point either.
  std::array<std::uint8_t, 32> be{};
  // The key is little-endian but GCRYMPI_FMT_USG reads big-endian. After the reversal, the sign
  // bit is the top bit of be[0] and must be cleared before y is scanned.
  for (std::size_t i = 0; i < 32; ++i) be[i] = key[31 - i];
  const bool sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;
  Mpi y;
  Mpi p;
  Mpi d;
  if (gcry_mpi_scan(&y.m, GCRYMPI_FMT_USG, be.data(), be.size(), nullptr) != 0 ||
      gcry_mpi_scan(&p.m, GCRYMPI_FMT_HEX, kFieldPrimeHex, 0, nullptr) != 0 ||
      gcry_mpi_scan(&d.m, GCRYMPI_FMT_HEX, kCurveDHex, 0, nullptr) != 0) {
    return false;
  }
  if (gcry_mpi_cmp(y.m, p.m) >= 0) return false;
  Mpi one(1);
  Mpi y2(0);
  Mpi u(0);
  Mpi v(0);
  Mpi v_inv(0);
  Mpi x2(0);
  Mpi exponent(0);
  Mpi legendre(0);
  gcry_mpi_mulm(y2.m, y.m, y.m, p.m);
  gcry_mpi_subm(u.m, y2.m, one.m, p.m);
  gcry_mpi_mulm(v.m, d.m, y2.m, p.m);
  gcry_mpi_addm(v.m, v.m, one.m, p.m);
  // gcry_mpi_invm returns 0 when there is no inverse.
  if (gcry_mpi_invm(v_inv.m, v.m, p.m) == 0) return false;
  gcry_mpi_mulm(x2.m, u.m, v_inv.m, p.m);
  // Zero must be handled before Euler's criterion, which would yield 0 instead of 1 and refuse a
  // valid point such as y = 1.
  if (gcry_mpi_cmp_ui(x2.m, 0) == 0) return !sign;
  // Euler's criterion: x2 is a square exactly when x2^((p-1)/2) = 1.
  gcry_mpi_sub_ui(exponent.m, p.m, 1);
  gcry_mpi_rshift(exponent.m, exponent.m, 1);
  gcry_mpi_powm(legendre.m, x2.m, exponent.m, p.m);
  return gcry_mpi_cmp_ui(legendre.m, 1) == 0;
}

bool ed25519_verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  if (signature.size() != kEd25519SignatureBytes) return false;
  // The fixed subspan needs all 64 bytes, so the length check has to come first.
  if (!ed25519_scalar_reduced(signature.subspan<32, 32>())) return false;
  if (!ed25519_public_key_valid(key)) return false;
  Sexp pub;
  Sexp sig;
  Sexp data;
  if (!build_key(key, pub)) return false;
  // R is the first half of the signature, S the second.
  if (gcry_sexp_build(&sig.s, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(), 32,
                      signature.data() + 32) != 0) {
    return false;
  }
  if (gcry_sexp_build(&data.s, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                      static_cast<int>(message.size()), message.data()) != 0) {
    return false;
  }
  // A bad signature and a library error both give a nonzero code, and so both count as not
  // verified.
  return gcry_pk_verify(sig.s, data.s, pub.s) == 0;
}

}  // namespace ovrim::updater
