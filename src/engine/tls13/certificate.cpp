/*
 * Reads the public key and the signature field out of a DER certificate and checks TLS signatures
 * with libgcrypt. The parser moves through views of the caller's bytes, element by element in
 * their fixed order, and copies only the results. verify_server_proof joins the two halves: it
 * takes the leaf's key and checks the handshake signature with it. That shows possession of the
 * key and not whom to trust, which is why pinned_certificate_check compares the leaf with its list
 * first.
 */
#include "engine/tls13/certificate.hpp"

#include <gcrypt.h>

#include <algorithm>
#include <string>

#include "common/random.hpp"
#include "engine/wireguard/crypto.hpp"

namespace ovrim::engine::tls13 {

namespace {

// The object identifiers are held as content bytes, without tag and length, because same()
// compares them with Element::content.
constexpr std::uint8_t kOidEcPublicKey[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr std::uint8_t kOidP256[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr std::uint8_t kOidP384[] = {0x2b, 0x81, 0x04, 0x00, 0x22};
constexpr std::uint8_t kOidRsa[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
constexpr std::uint8_t kOidEd25519[] = {0x2b, 0x65, 0x70};

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kOid = 0x06;
// The context-specific tag [0] that wraps the optional version field of a certificate.
constexpr std::uint8_t kVersionTag = 0xa0;

Error bad(std::string text) { return Error::message("tls: " + text); }

// One DER element: its tag and content. Only the forms a certificate uses are read: single-byte
// tags and definite lengths of up to three bytes.
struct Element {
  std::uint8_t tag = 0;
  // A view into the parsed buffer, valid only while that buffer lives.
  Bytes content;
};

// Reads one element and moves `in` past it. On failure `in` stays where it was, though out.tag may
// already have changed.
bool next(Bytes& in, Element& out) {
  if (in.size() < 2) return false;
  out.tag = in[0];
  std::size_t length = in[1];
  std::size_t header = 2;
  // With the high bit set, the low seven bits count the length bytes that follow: 82 01 0a gives n
  // = 2, a length of 266 and a header of 4 bytes.
  if (length & 0x80) {
    const std::size_t n = length & 0x7f;
    // n == 0 is the indefinite form, which DER does not allow. The size test comes before the
    // length bytes are read.
    if (n == 0 || n > 3 || in.size() < 2 + n) return false;
    length = 0;
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | in[2 + i];
    header += n;
  }
  // The header is known to fit at this point, so the subtraction cannot wrap; adding length to
  // header is avoided until the content is known to fit too.
  if (in.size() - header < length) return false;
  out.content = in.subspan(header, length);
  in = in.subspan(header + length);
  return true;
}

// An element with the wrong tag has still been consumed, so a failed expect() cannot be followed
// by a try with another tag. Optional fields therefore use next() and look at the tag.
bool expect(Bytes& in, std::uint8_t tag, Element& out) { return next(in, out) && out.tag == tag; }

bool same(Bytes a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// An INTEGER's magnitude without its sign padding.
Bytes unsigned_integer(Bytes v) {
  while (v.size() > 1 && v[0] == 0) v = v.subspan(1);
  // One byte is kept at the least: 00 c5 becomes c5, while a lone 00 stays as it is.
  return v;
}

// Owns one libgcrypt expression, so the early returns of verify_signature release what was built.
// Releasing a null pointer does nothing, which covers the ones not reached.
struct Sexp {
  gcry_sexp_t p = nullptr;
  ~Sexp() { gcry_sexp_release(p); }
};

}  // namespace

// Steps through the signed part of the certificate to the key, then picks the key's layout by its
// algorithm identifier. Each level gets its own view, so reading an inner element does not move
// the outer position.
Outcome<PublicKeyInfo> certificate_public_key(Bytes der) {
  Element cert;
  Element tbs;
  Element e;
  if (!expect(der, kSequence, cert)) return bad("the certificate is not DER");
  Bytes rest = cert.content;
  if (!expect(rest, kSequence, tbs)) return bad("the certificate is not DER");
  Bytes fields = tbs.content;
  if (!next(fields, e)) return bad("the certificate is malformed");
  // Old certificates leave the version out. If the first element is the version, one more is read,
  // so that `e` holds the serial number in both cases.
  if (e.tag == kVersionTag && !next(fields, e)) return bad("the certificate is malformed");
  // serial (already read), signature algorithm, issuer, validity, subject
  for (int i = 0; i < 4; ++i) {
    if (!expect(fields, kSequence, e)) return bad("the certificate is malformed");
  }
  Element spki;
  Element algorithm;
  Element oid;
  Element bits;
  if (!expect(fields, kSequence, spki)) return bad("the certificate is malformed");
  Bytes s = spki.content;
  // The first byte of a BIT STRING counts the unused bits at its end. Keys are whole bytes, so it
  // must be zero, and it is dropped before the key is used.
  if (!expect(s, kSequence, algorithm) || !expect(s, kBitString, bits) || bits.content.empty() ||
      bits.content[0] != 0) {
    return bad("the certificate's public key is malformed");
  }
  Bytes a = algorithm.content;
  if (!expect(a, kOid, oid)) return bad("the certificate's public key is malformed");
  PublicKeyInfo info;
  const Bytes key = bits.content.subspan(1);
  if (same(oid.content, kOidEcPublicKey)) {
    Element curve;
    // The curve is the algorithm's parameter; `a` already stands behind the algorithm identifier
    // read above.
    if (!expect(a, kOid, curve)) return bad("the certificate's curve is missing");
    if (same(curve.content, kOidP256)) {
      info.type = KeyType::kEcP256;
    } else if (same(curve.content, kOidP384)) {
      info.type = KeyType::kEcP384;
    } else {
      return bad("the certificate's curve is not supported");
    }
    info.key.assign(key.begin(), key.end());
  } else if (same(oid.content, kOidEd25519)) {
    if (key.size() != 32) return bad("the certificate's public key is malformed");
    info.type = KeyType::kEd25519;
    info.key.assign(key.begin(), key.end());
  } else if (same(oid.content, kOidRsa)) {
    Bytes k = key;
    Element seq;
    Element n;
    Element exp;
    if (!expect(k, kSequence, seq)) return bad("the certificate's public key is malformed");
    Bytes ints = seq.content;
    if (!expect(ints, kInteger, n) || !expect(ints, kInteger, exp)) {
      return bad("the certificate's public key is malformed");
    }
    info.type = KeyType::kRsa;
    // DER puts a 00 before a number whose top bit is set, so a 2048-bit modulus arrives as 257
    // bytes and is stored as 256.
    const Bytes nn = unsigned_integer(n.content);
    const Bytes ee = unsigned_integer(exp.content);
    info.key.assign(nn.begin(), nn.end());
    info.exponent.assign(ee.begin(), ee.end());
  } else {
    return bad("the certificate's key type is not supported");
  }
  return info;
}

// Passes over the signed part and the algorithm and returns the signature bytes without judging
// them. The REALITY check depends on this, as it finds a MAC in that field.
Outcome<std::vector<std::uint8_t>> certificate_signature(Bytes der) {
  Element cert;
  Element tbs;
  Element algorithm;
  Element bits;
  if (!expect(der, kSequence, cert)) return bad("the certificate is not DER");
  Bytes rest = cert.content;
  if (!expect(rest, kSequence, tbs) || !expect(rest, kSequence, algorithm) ||
      !expect(rest, kBitString, bits) || bits.content.empty() || bits.content[0] != 0) {
    return bad("the certificate is malformed");
  }
  return std::vector<std::uint8_t>(bits.content.begin() + 1, bits.content.end());
}

// Describes key, signature and data to libgcrypt as three expressions, then lets it verify them.
// The scheme comes from the server, so each case first makes sure that the key is of the matching
// type.
Status verify_signature(const PublicKeyInfo& key, std::uint16_t scheme, Bytes signature,
                        Bytes content) {
  common::ensure_crypto_ready();
  Sexp pub;
  Sexp sig;
  Sexp data;
  gcry_error_t err = 0;
  // The %b format takes an int length and then a pointer; a size_t passed through the variable
  // arguments would have the wrong type.
  const auto len = [](auto& v) { return static_cast<int>(v.size()); };
  switch (scheme) {
    case kEcdsaSecp256r1Sha256:
    case kEcdsaSecp384r1Sha384: {
      const bool p256 = scheme == kEcdsaSecp256r1Sha256;
      // TLS 1.3 ties the curve to the hash: a P-256 key goes with SHA-256 and a P-384 key with
      // SHA-384.
      if (key.type != (p256 ? KeyType::kEcP256 : KeyType::kEcP384)) {
        return bad("the server signed with a scheme that does not fit its key");
      }
      Bytes in = signature;
      Element seq;
      Element r;
      Element s;
      // TLS carries an ECDSA signature as a DER SEQUENCE of the two INTEGERs r and s, so the
      // certificate parser serves here too.
      if (!expect(in, kSequence, seq)) return bad("the server's signature is malformed");
      Bytes ints = seq.content;
      if (!expect(ints, kInteger, r) || !expect(ints, kInteger, s)) {
        return bad("the server's signature is malformed");
      }
      const auto digest = hash_of(p256 ? HashKind::kSha256 : HashKind::kSha384, content);
      err = gcry_sexp_build(&pub.p, nullptr, "(public-key(ecc(curve %s)(q %b)))",
                            p256 ? "NIST P-256" : "NIST P-384", len(key.key), key.key.data());
      if (err == 0) {
        err = gcry_sexp_build(&sig.p, nullptr, "(sig-val(ecdsa(r %b)(s %b)))", len(r.content),
                              r.content.data(), len(s.content), s.content.data());
      }
      if (err == 0) {
        err = gcry_sexp_build(&data.p, nullptr, "(data(flags raw)(value %b))", len(digest),
                              digest.data());
      }
      break;
    }
    case kRsaPssRsaeSha256:
    case kRsaPssRsaeSha384:
    case kRsaPssRsaeSha512: {
      if (key.type != KeyType::kRsa)
        return bad("the server signed with a scheme that does not fit its key");
      const int algo = scheme == kRsaPssRsaeSha256   ? GCRY_MD_SHA256
                       : scheme == kRsaPssRsaeSha384 ? GCRY_MD_SHA384
                                                     : GCRY_MD_SHA512;
      const unsigned dlen = gcry_md_get_algo_dlen(algo);
      std::vector<std::uint8_t> digest(dlen);
      gcry_md_hash_buffer(algo, digest.data(), content.data(), content.size());
      err = gcry_sexp_build(&pub.p, nullptr, "(public-key(rsa(n %b)(e %b)))", len(key.key),
                            key.key.data(), len(key.exponent), key.exponent.data());
      if (err == 0) {
        err = gcry_sexp_build(&sig.p, nullptr, "(sig-val(rsa(s %b)))", len(signature),
                              signature.data());
      }
      if (err == 0) {
        // The PSS salt is as long as the digest, as TLS 1.3 requires: 32, 48 or 64 bytes.
        err = gcry_sexp_build(&data.p, nullptr, "(data(flags pss)(hash %s %b)(salt-length %u))",
                              gcry_md_algo_name(algo), static_cast<int>(dlen), digest.data(), dlen);
      }
      break;
    }
    case kEd25519: {
      // The signature is two halves of 32 bytes, so the length test also keeps the read at
      // signature.data() + 32 in bounds.
      if (key.type != KeyType::kEd25519 || signature.size() != 64) {
        return bad("the server signed with a scheme that does not fit its key");
      }
      err = gcry_sexp_build(&pub.p, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))",
                            len(key.key), key.key.data());
      if (err == 0) {
        err = gcry_sexp_build(&sig.p, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(),
                              32, signature.data() + 32);
      }
      if (err == 0) {
        // Ed25519 hashes the message itself as part of signing, so the whole content is passed and
        // not a digest.
        err = gcry_sexp_build(&data.p, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                              len(content), content.data());
      }
      break;
    }
    default:
      return bad("the server signed with a scheme this client did not offer");
  }
  // A failed build skips the later ones and its error arrives here, so no half-built set reaches
  // the verification.
  if (err != 0) return bad("the server's key or signature cannot be read");
  if (gcry_pk_verify(sig.p, data.p, pub.p) != 0) return bad("the server's signature is wrong");
  return {};
}

Status verify_server_proof(const ServerProof& proof) {
  if (proof.chain.empty()) return bad("the server sent no certificate");
  auto key = certificate_public_key(proof.chain.front());
  if (!key) return key.error();
  return verify_signature(*key, proof.scheme, proof.signature, proof.signed_content);
}

CertificateCheck pinned_certificate_check(std::vector<std::vector<std::uint8_t>> pinned) {
  return [pinned = std::move(pinned)](const ServerProof& proof) -> Status {
    if (proof.chain.empty()) return bad("the server sent no certificate");
    const auto& leaf = proof.chain.front();
    // The whole certificate must match, not just its key. An empty list matches nothing and
    // refuses every server.
    const bool known = std::any_of(pinned.begin(), pinned.end(), [&](const auto& p) {
      return p.size() == leaf.size() && wireguard::equal_bytes(p, leaf);
    });
    if (!known) return bad("the server's certificate is not the trusted one");
    // A certificate is public and can be copied, so a match alone proves nothing; the signature
    // shows that the server holds the key.
    return verify_server_proof(proof);
  };
}

}  // namespace ovrim::engine::tls13
