/*
 * Builds manifests field by field as JSON text, signs them with one test key and checks which ones
 * the verifier accepts. A case usually starts from the defaults of ManifestFields, which are
 * accepted, and changes one thing, so that a refusal can be laid to that change. Most offers go
 * through verify_update_offer with a fixed clock; the length test stops at
 * verify_update_signature, and the stored-offer test also uses verify_stored_offer. The version
 * and URL parsers are tested directly as well. Field values are raw JSON, so a string value must
 * bring its own quotes.
 */
#include "updater/offer_verifier.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/base64.hpp"
#include "updater/release_version.hpp"
#include "updater/testing/offer_signer.hpp"

namespace ovrim::updater {
namespace {

using testing::kTestFeedHost;
using testing::kTestNow;
using testing::ManifestFields;
using testing::OfferSigner;

// One key serves all tests: the static is built on the first call, and verifier() trusts the
// public key of this same object. A second OfferSigner has another key, which the "other key's
// signature" case relies on.
const OfferSigner& signer() {
  static const OfferSigner s;
  return s;
}

// Builds a new verifier on each call, so one check cannot leave anything in it for the next.
OfferVerifier verifier() {
  return OfferVerifier(OfferTrust{signer().public_key_text(), std::string(kTestFeedHost)});
}

// Adds the quotes but escapes nothing, so text with a quote, a backslash or a control character
// would give broken JSON. UrlForms writes its line feed by hand for this reason.
std::string as_json(std::string_view s) { return testing::cat({"\"", s, "\""}); }

TEST(OfferVerifier, AcceptsAWellFormedOffer) {
  const auto manifest =
      verifier().verify_update_offer(signer().offer(ManifestFields{}.json()), kTestNow);
  // An ASSERT, because the lines below dereference the result.
  ASSERT_TRUE(manifest.ok()) << manifest.error().detail;
  EXPECT_EQ(manifest->version, "0.5.0");
  EXPECT_EQ(manifest->size, 4096u);
  EXPECT_EQ(manifest->notes.at("ru"), "Исправления");
}

TEST(OfferVerifier, PayloadAndSignatureTextLengths) {
  // A payload text of exactly the limit passes the length rule: it then fails only because the
  // signature does not cover it. One byte more fails on length before any decoding.
  const auto good = signer().offer(ManifestFields{}.json());
  pipe::SignedUpdate padded = good;
  padded.payload = std::string(kMaxPayloadText, 'A');
  // Comparing the detail text instead of the code shows which rule refused the offer.
  EXPECT_EQ(verifier().verify_update_signature(padded).error().detail, "signature does not verify");
  padded.payload.push_back('A');
  EXPECT_EQ(verifier().verify_update_signature(padded).error().detail, "payload length");

  pipe::SignedUpdate long_sig = good;
  // The detail changes from "signature" to "signature length" when one more character is added,
  // which puts the limit itself on the allowed side.
  long_sig.signature = std::string(kMaxSignatureText, 'A');
  EXPECT_EQ(verifier().verify_update_signature(long_sig).error().detail, "signature");
  long_sig.signature.push_back('A');
  EXPECT_EQ(verifier().verify_update_signature(long_sig).error().detail, "signature length");
}

TEST(OfferVerifier, SignatureSizesAndBase64Forms) {
  const std::string json = ManifestFields{}.json();
  const auto good = signer().offer(json);
  // The raw signature over the same JSON as `good`, from which the two size cases encode a
  // shortened and a lengthened form.
  auto sig = signer().sign(json);
  struct Case {
    const char* name;
    std::function<void(pipe::SignedUpdate&)> change;
  };
  const Case cases[] = {
      {"63-byte signature",
       [&](auto& o) { o.signature = common::base64_encode(std::span(sig).first(63)); }},
      {"65-byte signature",
       [&](auto& o) {
         // 65 bytes encode to 88 characters, just as 64 do, so the text length does not give this
         // case away and the decoded size has to be checked. The lambda holds sig by reference, so
         // the extra byte goes into a copy.
         auto longer = sig;
         longer.push_back(0);
         o.signature = common::base64_encode(longer);
       }},
      {"signature without padding", [](auto& o) { o.signature.erase(o.signature.find('=')); }},
      {"payload without padding",
       [](auto& o) {
         while (!o.payload.empty() && o.payload.back() == '=') o.payload.pop_back();
       }},
      {"payload with a line break", [](auto& o) { o.payload.insert(8, "\n"); }},
      {"payload with non-zero trailing bits",
       [](auto& o) {
         // The last character before the padding carries unused bits; set one of them.
         const std::size_t last = o.payload.find_last_not_of('=');
         // Without a '=' there would be no unused bits to set. The ASSERT leaves just this lambda,
         // not the test.
         ASSERT_LT(last + 1, o.payload.size()) << "the sample payload needs padding";
         // In canonical text this character stands for a multiple of 4 or 16, so adding one sets
         // its lowest bit, as 'Q' (16) becomes 'R' (17). The next character code is also the next
         // base64 digit, since the breaks in the alphabet come after 25, 51, 61 and 62, none of
         // them a multiple of 4.
         o.payload[last] = static_cast<char>(o.payload[last] + 1);
       }},
      {"other key's signature", [&](auto& o) {
         // The signature is well formed and covers the right text, so the key is all that differs.
         const OfferSigner other;
         o.signature = common::base64_encode(other.sign(json));
       }}};
  for (const auto& c : cases) {
    // Each case changes its own copy, so the changes do not add up.
    auto offer = good;
    c.change(offer);
    const auto result = verifier().verify_update_offer(offer, kTestNow);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.code(), "updateInvalid") << c.name;
  }
}

TEST(OfferVerifier, KeyThatIsNotAValidPointFailsEveryOffer) {
  std::vector<std::uint8_t> not_a_point(32, 0);
  not_a_point[0] = 2;
  // The first key has 32 bytes, while "AAAA" decodes to three, so a bad value and a bad length are
  // both tried.
  for (const std::string& key :
       {common::base64_encode(not_a_point), std::string("AAAA"), std::string()}) {
    // Building the verifier with such a key reports nothing; the refusal comes when an offer is
    // checked, with the same code as for a bad offer.
    const OfferVerifier v(OfferTrust{key, std::string(kTestFeedHost)});
    EXPECT_EQ(v.verify_update_offer(signer().offer(ManifestFields{}.json()), kTestNow).code(),
              "updateInvalid");
  }
}

TEST(OfferVerifier, DocumentShape) {
  // Each text below gets a valid signature, so a refusal comes from the JSON itself.
  const std::string good = ManifestFields{}.json();
  struct Case {
    std::string json;
    bool ok;
  };
  // Cutting the last character removes the closing brace, so that one more member can be appended:
  // an unknown name and a second "size" are both refused. The array form is accepted when it gives
  // all nine values in order: version, minimum version, platform, URL, size, digest, the two times
  // and the notes. White space may follow the document, but a byte order mark may not precede it.
  const Case cases[] = {
      {good + "  \n\r\t", true},
      {good + " x", false},
      {good + good, false},
      {good.substr(0, good.size() - 1) + R"(,"extra":1})", false},
      {good.substr(0, good.size() - 1) + R"(,"size":4096})", false},
      {good.substr(0, good.find(",\"notes\"")) + "}", false},
      {R"(["0.5.0","0.4.0","windows-x64","https://updates.feed.test/releases/ovrimvpn/updates/a-setup.exe",4096,")" +
           std::string(64, 'a') + R"(",1800000000,1800086400,{}])",
       true},
      {R"(["0.5.0"])", false},
      {"", false},
      {testing::cat({"\xef\xbb\xbf", good}), false},
  };
  for (const auto& c : cases) {
    const auto r = verifier().verify_update_offer(signer().offer(c.json), kTestNow);
    EXPECT_EQ(r.ok(), c.ok) << c.json;
    if (!r.ok()) {
      EXPECT_EQ(r.code(), "updateInvalid");
    }
  }
}

TEST(OfferVerifier, FieldTypesAndNumbers) {
  // The raw text replaces a whole value, so its JSON type can be wrong too. 18446744073709551616
  // is 2^64, one more than 64 bits can hold. 1.8e9 is a whole number but is refused for its
  // notation, as is 4096.0.
  const std::pair<std::function<void(ManifestFields&)>, const char*> cases[] = {
      {[](auto& m) { m.size = "\"4096\""; }, "quoted size"},
      {[](auto& m) { m.size = "4096.0"; }, "fractional size"},
      {[](auto& m) { m.size = "-1"; }, "negative size"},
      {[](auto& m) { m.size = "18446744073709551616"; }, "size beyond 64 bits"},
      {[](auto& m) { m.published_at = "1.8e9"; }, "exponent"},
      {[](auto& m) { m.notes = "[]"; }, "notes as array"},
      {[](auto& m) { m.notes = R"({"en":1})"; }, "note not a string"},
      {[](auto& m) { m.url = "\"not a url\""; }, "url not a URL"},
      {[](auto& m) { m.url = "42"; }, "url not a string"},
  };
  for (const auto& [change, name] : cases) {
    ManifestFields m;
    change(m);
    EXPECT_EQ(verifier().verify_update_offer(signer().offer(m.json()), kTestNow).code(),
              "updateInvalid")
        << name;
  }
}

// One change to an accepted manifest, and whether the result must still be accepted.
struct RuleCase {
  const char* name;
  std::function<void(ManifestFields&)> change;
  bool ok;
};

// Runs each case on a fresh default manifest that is changed first and signed afterwards, so the
// signature fits and the field rules decide. `now` can be set because TimeWindow needs exact
// distances from the clock.
void run_rules(const std::vector<RuleCase>& cases, std::uint64_t now = kTestNow) {
  for (const auto& c : cases) {
    ManifestFields m;
    c.change(m);
    const auto r = verifier().verify_update_offer(signer().offer(m.json()), now);
    // The detail is read only on a refusal, as an accepted result has no error to show.
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? "" : r.error().detail);
    if (!r.ok()) {
      EXPECT_EQ(r.code(), "updateInvalid") << c.name;
    }
  }
}

TEST(OfferVerifier, VersionRules) {
  // The minimum may equal the version but not exceed it: 0.4.5 with a minimum of 0.4.6 is refused.
  run_rules({
      {"equal versions", [](auto& m) { m.minimum_version = m.version; }, true},
      {"minimum newer",
       [](auto& m) {
         // Both fields are set, so the case does not depend on the default versions.
         m.version = "\"0.4.5\"";
         m.minimum_version = "\"0.4.6\"";
       },
       false},
      {"10.0.0", [](auto& m) { m.version = "\"10.0.0\""; }, true},
      {"leading zero", [](auto& m) { m.version = "\"01.4.5\""; }, false},
      {"minimum unparsable", [](auto& m) { m.minimum_version = "\"0.4\""; }, false},
  });
}

TEST(ReleaseVersion, Syntax) {
  // A part may have six digits (999999) but not seven (1234567), and a zero may stand alone but
  // not lead, as in 01 or 02. Signs, spaces and empty parts are refused.
  for (const char* ok : {"0.4.5", "10.0.0", "999999.0.1", "0.0.0"}) {
    EXPECT_TRUE(parse_release_version(ok).ok()) << ok;
  }
  for (const char* bad : {"01.4.5", "0.4", "0.4.5.1", "1234567.0.0", "+1.2.3", "1.2.x", "", "1..2",
                          "1.2.", ".1.2", " 1.2.3", "1.2.3 ", "1.02.3"}) {
    EXPECT_EQ(parse_release_version(bad).code(), "updateInvalid") << bad;
  }
  // Parts compare as numbers; as text, "0.4.10" would sort before "0.4.9".
  EXPECT_LT(*parse_release_version("0.4.9"), *parse_release_version("0.4.10"));
  // These two lines hold only while the running version is at least 0.4.5 and below 0.4.6, so they
  // have to move along with it.
  EXPECT_TRUE(newer_than_running("0.4.6"));
  EXPECT_FALSE(newer_than_running("0.4.5"));
  // Text that does not parse counts as not newer instead of raising an error.
  EXPECT_FALSE(newer_than_running("0.4.x"));
}

TEST(OfferVerifier, PlatformSizeDigestNotes) {
  // Both ends of the size range, 1000 and 1500000000, are allowed, and the nearest values outside
  // it are refused. The platform must match exactly, without case folding or trimming.
  run_rules({
      {"platform capital W", [](auto& m) { m.platform = "\"Windows-x64\""; }, false},
      {"platform trailing space", [](auto& m) { m.platform = "\"windows-x64 \""; }, false},
      {"size 999", [](auto& m) { m.size = "999"; }, false},
      {"size 1000", [](auto& m) { m.size = "1000"; }, true},
      {"size max", [](auto& m) { m.size = "1500000000"; }, true},
      {"size max+1", [](auto& m) { m.size = "1500000001"; }, false},
      {"digest upper case",
       [](auto& m) {
         // Still 64 characters, so the one upper-case letter is the sole reason for the refusal.
         m.sha256 = as_json(testing::cat({"A", std::string(63, 'a')}));
       },
       false},
      {"digest 63", [](auto& m) { m.sha256 = as_json(std::string(63, 'a')); }, false},
      {"digest 65", [](auto& m) { m.sha256 = as_json(std::string(65, 'a')); }, false},
      {"digest not hex", [](auto& m) { m.sha256 = as_json(std::string(63, 'a') + "g"); }, false},
      {"notes empty", [](auto& m) { m.notes = "{}"; }, true},
      {"notes other language", [](auto& m) { m.notes = R"({"de":"x"})"; }, false},
      {"note 4000 bytes",
       [](auto& m) {
         m.notes = testing::cat({"{\"en\":", as_json(std::string(4000, 'x')), "}"});
       },
       true},
      {"note 4001 bytes",
       [](auto& m) {
         m.notes = testing::cat({"{\"en\":", as_json(std::string(4001, 'x')), "}"});
       },
       false},
      {"note 2001 Cyrillic letters",
       [](auto& m) {
         // Each of these letters takes two bytes in UTF-8, so 2001 of them make 4002 bytes. The
         // refusal shows that the limit of 4000 counts bytes, not letters.
         std::string text;
         for (int i = 0; i < 2001; ++i) text += "ж";
         m.notes = testing::cat({"{\"ru\":", as_json(text), "}"});
       },
       false},
  });
}

TEST(OfferVerifier, UrlForms) {
  const std::string base = "https://updates.feed.test/releases/ovrimvpn/updates/";
  // The rules apply to the normalised URL: "x/../" folds away and is accepted, while
  // "updates/../other/" leads out of the folder and is refused. Letter case is free in the scheme
  // and host but not in ".exe". An empty query still counts as a query. "updates.feed.test.evil"
  // and "updatesX-setup.exe" begin like the expected host and folder, so they catch a bare prefix
  // comparison.
  const std::pair<std::string, bool> cases[] = {
      {base + "OvrimVPN-0.5.0-setup.exe", true},
      {"HTTPS://Updates.Feed.Test/releases/ovrimvpn/updates/a-setup.exe", true},
      {"https://updates.feed.test:443/releases/ovrimvpn/updates/a-setup.exe", true},
      {"https://updates.feed.test/releases/ovrimvpn/updates/x/../a-setup.exe", true},
      {"https://updates.feed.test/releases/ovrimvpn/updates/./a-setup.exe", true},
      {" https://updates.feed.test/releases/ovrimvpn/updates/a-setup.exe\n", true},
      {base + "a-setup.EXE", false},
      {base + "a%20b-setup.exe", false},
      {base + "a b-setup.exe", false},  // the space is percent-encoded, so the path holds "%"
      {base + "%2e%2e/a-setup.exe", false},
      {base + "a-setup.exe?x=1", false},
      {base + "a-setup.exe?", false},
      {base + "a-setup.exe#top", false},
      {"http://updates.feed.test/releases/ovrimvpn/updates/a-setup.exe", false},
      {"https://user@updates.feed.test/releases/ovrimvpn/updates/a-setup.exe", false},
      {"https://:pw@updates.feed.test/releases/ovrimvpn/updates/a-setup.exe", false},
      {"https://other.test/releases/ovrimvpn/updates/a-setup.exe", false},
      {"https://updates.feed.test.evil/releases/ovrimvpn/updates/a-setup.exe", false},
      {"https://updates.feed.test:8443/releases/ovrimvpn/updates/a-setup.exe", false},
      {"https://updates.feed.test/releases/ovrimvpn/updates/../other/a-setup.exe", false},
      {"https://updates.feed.test/releases/other/a-setup.exe", false},
      {"https://updates.feed.test/releases/ovrimvpn/updatesX-setup.exe", false},
      {"mailto:a-setup.exe", false},
  };
  for (const auto& [url, ok] : cases) {
    ManifestFields m;
    m.url = as_json(url);
    // JSON allows no raw line feed inside a string, so the last character is replaced by the
    // two-character escape. Otherwise the document would be refused before its URL was looked at.
    if (url.back() == '\n')
      m.url = testing::cat({"\"", std::string_view(url).substr(0, url.size() - 1), "\\n\""});
    const auto r = verifier().verify_update_offer(signer().offer(m.json()), kTestNow);
    EXPECT_EQ(r.ok(), ok) << url;
  }
}

TEST(OfferUrl, Normalisation) {
  // Port 0443 is read as the default 443 and dropped, while 8443 stays. Backslashes become
  // slashes, and "%2E%2e" acts as ".." even when encoded. User information is kept here; refusing
  // it is left to the verifier, as UrlForms shows.
  const std::pair<const char*, const char*> cases[] = {
      {"HTTPS://A.Example:443/x/./y/../z", "https://a.example/x/z"},
      {"https://a.example:0443/", "https://a.example/"},
      {"https://a.example:8443", "https://a.example:8443/"},
      {"https:\\\\a.example\\p\\q", "https://a.example/p/q"},
      {"https://a.example/a b", "https://a.example/a%20b"},
      {"https://a.example/x/%2E%2e/y", "https://a.example/y"},
      {"https://u:p@a.example/", "https://u:p@a.example/"},
      {"https://%61.example/", "https://a.example/"},
  };
  for (const auto& [in, out] : cases) {
    const auto url = parse_offer_url(in);
    ASSERT_TRUE(url.has_value()) << in;
    EXPECT_EQ(url->text, out) << in;
  }
  // These have no scheme, no host, a port above 65535 or not a number, a space in the host, a
  // scheme that starts with a digit, or a non-ASCII host. A space is encoded in a path but not in
  // a host.
  for (const char* bad :
       {"", "a-setup.exe", "https://", "https://a.example:99999/", "https://a.example:x/",
        "https://a b/", "1https://a/", "https://exa\xc3\xa9mple/"}) {
    EXPECT_FALSE(parse_offer_url(bad).has_value()) << bad;
  }
}

TEST(OfferVerifier, TimeWindow) {
  constexpr std::uint64_t now = 1800000000;
  auto at = [](std::uint64_t published, std::uint64_t expires) {
    // Captures by value, because the returned function is called after the two arguments are gone.
    return [=](ManifestFields& m) {
      m.published_at = std::to_string(published);
      m.expires_at = std::to_string(expires);
    };
  };
  // A publication time may lie up to 300 seconds ahead: 1800000300 passes and 1800000301 does not.
  // The lifetime runs from publication to expiry and may be 366 days, 366 * 86400 = 31622400
  // seconds. Expiry must be later than `now`; equal is already too late.
  run_rules(
      {
          {"published now+300", at(now + 300, now + 1000), true},
          {"published now+301", at(now + 301, now + 1000), false},
          {"published 0", at(0, now + 1000), false},
          {"lifetime 366 days", at(now - 10, now - 10 + 31622400), true},
          {"lifetime one second more", at(now - 10, now - 10 + 31622401), false},
          {"expires now", at(now - 10, now), false},
          {"expires before published", at(now, now - 1), false},
          {"expires equal published", at(now - 5, now - 5), false},
      },
      now);
  // At the largest time the skew allowance saturates instead of wrapping.
  run_rules({{"saturating now", at(1, 2), false}}, UINT64_MAX);
}

TEST(OfferVerifier, StoredOfferIgnoresTheClockButNotTheRules) {
  ManifestFields expired;
  // A lifetime of 1000 seconds keeps the rules, so the clock alone decides, and the same signed
  // offer gets opposite answers from the two calls.
  expired.published_at = "1000";
  expired.expires_at = "2000";
  const auto offer = signer().offer(expired.json());
  EXPECT_EQ(verifier().verify_update_offer(offer, kTestNow).code(), "updateInvalid");
  EXPECT_TRUE(verifier().verify_stored_offer(offer).ok());

  ManifestFields too_long = expired;
  // One second over 366 days, a rule that needs no clock and so holds for stored offers too.
  too_long.expires_at = std::to_string(1000 + 31622401);
  EXPECT_EQ(verifier().verify_stored_offer(signer().offer(too_long.json())).code(),
            "updateInvalid");
}

}  // namespace
}  // namespace ovrim::updater
