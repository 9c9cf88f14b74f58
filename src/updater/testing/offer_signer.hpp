/*
 * Creates a fresh signing key for each object and turns manifest text into the signed offers that
 * update tests feed to the verifier. ManifestFields supplies the text, OfferSigner signs exactly
 * those bytes, and public_key_text gives the key that the verifier under test has to trust.
 */
#pragma once
// A per-run Ed25519 key pair for tests that sign update offers, and a manifest builder.
#include <gcrypt.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.hpp"
#include "common/random.hpp"
#include "pipe/records.hpp"
#include "updater/testing/text.hpp"

namespace ovrim::updater::testing {

// The default url below names the same host, so the two have to change together.
inline constexpr std::string_view kTestFeedHost = "updates.feed.test";

class OfferSigner {
 public:
  // The secret seed comes from the system's generator: key generation inside the library would
  // start its own random pool, which lives until the process ends.
  OfferSigner() {
    // The library has to be initialised before its first use.
    common::ensure_crypto_ready();
    std::array<std::uint8_t, 32> seed{};
    common::fill_random(seed);
    gcry_sexp_build(&secret_, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))",
                    static_cast<int>(seed.size()), seed.data());
    gcry_ctx_t ctx = nullptr;
    gcry_mpi_ec_new(&ctx, secret_, nullptr);
    // Yields the public point in its compact EdDSA encoding: 256 bits, hence 32 bytes. The bytes
    // belong to q, so they are copied before it is released.
    gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
    unsigned int bits = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(gcry_mpi_get_opaque(q, &bits));
    public_key_.assign(bytes, bytes + bits / 8);
    gcry_mpi_release(q);
    gcry_ctx_release(ctx);
  }
  ~OfferSigner() { gcry_sexp_release(secret_); }
  // The object owns secret_, and a copy would release it a second time.
  OfferSigner(const OfferSigner&) = delete;
  OfferSigner& operator=(const OfferSigner&) = delete;

  std::string public_key_text() const { return common::base64_encode(public_key_); }

  // The raw 64-byte signature R || S over `message`.
  std::vector<std::uint8_t> sign(std::string_view message) const {
    gcry_sexp_t data = nullptr;
    // The message goes in whole, because Ed25519 does its own SHA-512 hashing.
    gcry_sexp_build(&data, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                    static_cast<int>(message.size()), message.data());
    gcry_sexp_t sig = nullptr;
    gcry_pk_sign(&sig, data, secret_);
    std::vector<std::uint8_t> out;
    // R has to come before S. The bytes point into part, so they are copied before its release.
    for (const char* token : {"r", "s"}) {
      gcry_sexp_t part = gcry_sexp_find_token(sig, token, 0);
      std::size_t n = 0;
      const char* bytes = gcry_sexp_nth_data(part, 1, &n);
      out.insert(out.end(), bytes, bytes + n);
      gcry_sexp_release(part);
    }
    gcry_sexp_release(sig);
    gcry_sexp_release(data);
    return out;
  }

  // The signature covers the raw manifest bytes, not their base64 form.
  pipe::SignedUpdate offer(std::string_view manifest_json) const {
    const auto* p = reinterpret_cast<const std::uint8_t*>(manifest_json.data());
    return pipe::SignedUpdate{common::base64_encode({p, manifest_json.size()}),
                              common::base64_encode(sign(manifest_json))};
  }

 private:
  gcry_sexp_t secret_ = nullptr;
  std::vector<std::uint8_t> public_key_;
};

// A manifest document in declared order; every field can be replaced by its JSON text.
struct ManifestFields {
  // Values are pasted in unescaped, so strings carry their own quotes and a test can supply a
  // wrong type or broken JSON.
  std::string version = "\"0.5.0\"";
  std::string minimum_version = "\"0.4.0\"";
  std::string platform = "\"windows-x64\"";
  std::string url =
      "\"https://updates.feed.test/releases/ovrimvpn/updates/OvrimVPN-0.5.0-setup.exe\"";
  std::string size = "4096";
  std::string sha256 = cat({"\"", std::string(64, 'a'), "\""});
  std::string published_at = "1800000000";
  std::string expires_at = "1800086400";
  std::string notes = R"({"en":"Fixes","ru":"Исправления"})";

  std::string json() const {
    return cat({"{\"version\":", version, ",\"minimumVersion\":", minimum_version,
                ",\"platform\":", platform, ",\"url\":", url, ",\"size\":", size,
                ",\"sha256\":", sha256, ",\"publishedAt\":", published_at,
                ",\"expiresAt\":", expires_at, ",\"notes\":", notes, "}"});
  }
};

// Lies 100 seconds after the default publishedAt and 86300 before expiresAt, so an unchanged
// manifest is current.
inline constexpr std::uint64_t kTestNow = 1800000100;

}  // namespace ovrim::updater::testing
