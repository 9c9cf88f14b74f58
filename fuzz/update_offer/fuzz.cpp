// A signed update offer: the input is the manifest, which the target signs with a key of its own
// (a forged signature is never the question; what the verifier does with signed bytes is). Every
// manifest is read; one in eight also takes the signed path. A signed offer is taken exactly when
// its manifest reads; changing one bit of the manifest or of
// the signature makes it refused; an accepted manifest writes out, as an object and as an array,
// to text that reads back as the same manifest, and its address is already normalised; an offer
// whose rules hold names a setup program under the feed's release folder, with its size, digest
// and time window within bounds.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "updater/manifest.hpp"
#include "updater/offer_verifier.hpp"
#include "updater/testing/offer_signer.hpp"

namespace updater = ovrim::updater;
namespace json = ovrim::common::json;

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "update offer: %s\n", what);
  std::abort();
}

constexpr std::string_view kFeedHost = updater::testing::kTestFeedHost;

bool same(const updater::Manifest& a, const updater::Manifest& b) {
  return a.version == b.version && a.minimum_version == b.minimum_version &&
         a.platform == b.platform && a.url.text == b.url.text && a.size == b.size &&
         a.sha256 == b.sha256 && a.published_at == b.published_at && a.expires_at == b.expires_at &&
         a.notes == b.notes;
}

// The manifest's nine values, as an object in declared order or as an array.
std::string write_manifest(const updater::Manifest& m, bool as_array) {
  std::string out;
  json::BasicWriter<std::string> w(out);
  auto field = [&](std::string_view key) -> json::BasicWriter<std::string>& {
    return as_array ? w : w.key(key);
  };
  as_array ? w.begin_array() : w.begin_object();
  field("version").string(m.version);
  field("minimumVersion").string(m.minimum_version);
  field("platform").string(m.platform);
  field("url").string(m.url.text);
  field("size").unsigned_integer(m.size);
  field("sha256").string(m.sha256);
  field("publishedAt").unsigned_integer(m.published_at);
  field("expiresAt").unsigned_integer(m.expires_at);
  field("notes").begin_object();
  for (const auto& [language, text] : m.notes) w.key(language).string(text);
  w.end_object();
  as_array ? w.end_array() : w.end_object();
  return out;
}

void check_manifest(const updater::Manifest& m, const updater::OfferVerifier& verifier) {
  const auto url = updater::parse_offer_url(m.url.text);
  if (!url || url->text != m.url.text) broken("normalised address reads as another");
  for (bool as_array : {false, true}) {
    const auto again = updater::read_manifest(write_manifest(m, as_array));
    if (!again) broken(as_array ? "array form refused" : "object form refused");
    if (!same(*again, m)) broken("written manifest reads as another");
  }
  if (!verifier.validate_manifest(m, m.published_at)) return;
  if (!m.url.text.starts_with(updater::release_base(kFeedHost)) ||
      !m.url.path.ends_with("-setup.exe") || m.url.query || m.url.fragment) {
    broken("offer names another file");
  }
  if (m.size < updater::kMinInstallerSize || m.size > updater::kMaxInstallerSize) {
    broken("size out of bounds");
  }
  if (m.sha256.size() != 64) broken("digest length");
  if (m.published_at == 0 || m.expires_at <= m.published_at ||
      m.expires_at - m.published_at > updater::kMaxOfferLifetimeSeconds) {
    broken("time window out of bounds");
  }
  if (m.platform != updater::kUpdatePlatform) broken("platform");
  if (!verifier.validate_manifest(m, m.expires_at - 1)) broken("refused before it expires");
  if (verifier.validate_manifest(m, m.expires_at)) broken("taken once expired");
}

// The signature costs far more than the manifest: one input in eight, picked by its bytes, takes
// the signed path as well.
bool sampled(const std::uint8_t* data, std::size_t size) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return h % 8 == 0;
}

void check_signed(std::string_view text, const updater::testing::OfferSigner& signer,
                  const updater::OfferVerifier& verifier) {
  const ovrim::pipe::SignedUpdate offer = signer.offer(text);
  const auto manifest = verifier.verify_update_signature(offer);
  if (offer.payload.size() > updater::kMaxPayloadText) {
    if (manifest) broken("oversized payload taken");
    return;
  }
  const auto read = updater::read_manifest(text);
  if (manifest.ok() != read.ok()) broken("signed offer verdict differs from its manifest's");
  if (!manifest) {
    if (manifest.code() != "updateInvalid") broken("refusal with another code");
    return;
  }
  if (!same(*manifest, *read)) broken("verified manifest differs from the one read");

  // One bit changed in the signature, then in the manifest.
  auto signature = ovrim::common::base64_decode(offer.signature);
  (*signature)[text.size() % signature->size()] ^=
      static_cast<std::uint8_t>(1u << (text.size() % 8));
  ovrim::pipe::SignedUpdate forged{offer.payload, ovrim::common::base64_encode(*signature)};
  if (verifier.verify_update_signature(forged)) broken("changed signature taken");
  std::vector<std::uint8_t> payload(text.begin(), text.end());
  payload[payload.size() / 2] ^= 0x20;
  forged = ovrim::pipe::SignedUpdate{ovrim::common::base64_encode(payload), offer.signature};
  if (verifier.verify_update_signature(forged)) broken("changed manifest taken");

  const bool stored = verifier.verify_stored_offer(offer).ok();
  if (stored != verifier.validate_manifest(*manifest, manifest->published_at).ok()) {
    broken("stored offer verdict differs from the rules at its publication");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const updater::testing::OfferSigner signer;
  static const updater::OfferVerifier verifier(
      updater::OfferTrust{signer.public_key_text(), std::string(kFeedHost)});
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (sampled(data, size)) check_signed(text, signer, verifier);
  const auto manifest = updater::read_manifest(text);
  if (!manifest) {
    if (manifest.code() != "updateInvalid") broken("refusal with another code");
    return 0;
  }
  check_manifest(*manifest, verifier);
  return 0;
}
