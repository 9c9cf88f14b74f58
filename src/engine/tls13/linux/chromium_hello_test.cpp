// The ClientHello beside the one Debian's chromium sends to a local listener: the same cipher
// suites, the same extensions with the same contents. The browser shuffles its extensions per
// connection, so they are compared as a set. Known, deliberate differences are named below.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "engine/tls13/client_hello.hpp"
#include "engine/tls13/linux/openssl_server.hpp"
#include "engine/tls13/wire.hpp"

namespace ovrim::engine::tls13 {
namespace {

using test::ChildProcess;

// Chrome's post-quantum hybrid group: libgcrypt has no ML-KEM, and offering a group that cannot be
// completed would invite a server to pick it.
constexpr std::uint16_t kHybridGroup = 0x11ec;
// Chrome's trust-anchor identifiers: a list of its own root store, nothing this client has.
constexpr std::uint16_t kTrustAnchors = 0xca34;

bool is_grease(std::uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }
std::uint16_t mask(std::uint16_t v) { return is_grease(v) ? 0x0a0a : v; }

struct Hello {
  std::vector<std::uint16_t> suites;
  std::multiset<std::uint16_t> types;
  std::map<std::uint16_t, std::vector<std::uint8_t>> bodies;
};

Hello parse(const std::vector<std::uint8_t>& message) {
  Hello h;
  Reader r(std::span<const std::uint8_t>(message).subspan(4));
  r.u16();
  r.take(32);
  r.vec(1);
  Reader suites = r.block(2);
  while (suites.ok() && !suites.empty()) h.suites.push_back(mask(suites.u16()));
  r.vec(1);
  Reader ext = r.block(2);
  while (ext.ok() && !ext.empty()) {
    const std::uint16_t type = mask(ext.u16());
    const auto body = ext.vec(2);
    h.types.insert(type);
    if (!is_grease(type)) h.bodies[type].assign(body.begin(), body.end());
  }
  return h;
}

// A list of 16-bit values behind a length of `width` bytes, GREASE masked, without `drop`.
std::vector<std::uint16_t> list16(const std::vector<std::uint8_t>& body, int width,
                                  std::uint16_t drop = 0) {
  Reader r(body);
  Reader list = r.block(width);
  std::vector<std::uint16_t> out;
  while (list.ok() && !list.empty()) {
    const std::uint16_t v = mask(list.u16());
    if (v != drop) out.push_back(v);
  }
  return out;
}

// The groups of a key_share body, GREASE masked, without `drop`.
std::vector<std::uint16_t> share_groups(const std::vector<std::uint8_t>& body, std::uint16_t drop) {
  Reader r(body);
  Reader list = r.block(2);
  std::vector<std::uint16_t> out;
  while (list.ok() && !list.empty()) {
    const std::uint16_t g = mask(list.u16());
    const auto key = list.vec(2);
    if (g == kGroupX25519) {
      EXPECT_EQ(key.size(), 32u);
    }
    if (g != drop) out.push_back(g);
  }
  return out;
}

// Starts chromium towards a listener on 127.0.0.1 and returns the first handshake message it
// sends (empty when none came within a minute).
std::vector<std::uint8_t> capture_browser_hello(const std::string& name) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener);
    return {};
  }
  const std::string port = std::to_string(ntohs(addr.sin_port));
  std::string profile = (std::filesystem::temp_directory_path() / "ovrim-chromium-XXXXXX").string();
  ::mkdtemp(profile.data());
  std::vector<std::uint8_t> message;
  {
    ChildProcess browser({"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                          "--no-first-run", "--user-data-dir=" + profile,
                          "--host-resolver-rules=MAP " + name + " 127.0.0.1",
                          "https://" + name + ":" + port + "/"});
    // The browser may open a connection it closes unused (a preconnect) before the one that
    // carries the hello, so connections are taken until one does or the minute is over.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (message.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{listener, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) continue;
      std::vector<std::uint8_t> in;
      std::uint8_t buf[4096];
      pollfd q{c, POLLIN, 0};
      while (::poll(&q, 1, 30000) == 1) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.insert(in.end(), buf, buf + n);
        if (in.size() >= 5 && in.size() >= 5 + ((std::size_t{in[3]} << 8) | in[4])) {
          message.assign(in.begin() + 5, in.begin() + 5 + ((in[3] << 8) | in[4]));
          break;
        }
      }
      ::close(c);
    }
  }
  ::close(listener);
  std::filesystem::remove_all(profile);
  return message;
}

TEST(BrowserHello, SameSuitesExtensionsAndContentsAsChromium) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  const std::string name = "hello.example";
  const auto theirs_bytes = capture_browser_hello(name);
  ASSERT_FALSE(theirs_bytes.empty()) << "chromium sent no hello";
  auto params = randomised_hello_params();
  params.server_name = name;
  const Hello theirs = parse(theirs_bytes);
  const Hello ours = parse(build_client_hello(params));

  EXPECT_EQ(ours.suites, theirs.suites);

  auto their_types = theirs.types;
  their_types.erase(kTrustAnchors);
  auto our_types = ours.types;
  // Padding only applies to hellos under 512 bytes; the browser's is far longer with its hybrid
  // key share, ours is not.
  our_types.erase(kExtPadding);
  their_types.erase(kExtPadding);
  EXPECT_EQ(our_types, their_types);

  for (std::uint16_t t :
       {kExtServerName, kExtExtendedMasterSecret, kExtRenegotiationInfo, kExtEcPointFormats,
        kExtSessionTicket, kExtAlpn, kExtStatusRequest, kExtSct, kExtPskModes,
        kExtCompressCertificate, kExtApplicationSettings}) {
    EXPECT_EQ(ours.bodies.at(t), theirs.bodies.at(t)) << "extension " << t;
  }
  EXPECT_EQ(list16(ours.bodies.at(kExtSignatureAlgorithms), 2),
            list16(theirs.bodies.at(kExtSignatureAlgorithms), 2));
  EXPECT_EQ(list16(ours.bodies.at(kExtSupportedVersions), 1),
            list16(theirs.bodies.at(kExtSupportedVersions), 1));
  EXPECT_EQ(list16(ours.bodies.at(kExtSupportedGroups), 2),
            list16(theirs.bodies.at(kExtSupportedGroups), 2, kHybridGroup));
  EXPECT_EQ(share_groups(ours.bodies.at(kExtKeyShare), 0),
            share_groups(theirs.bodies.at(kExtKeyShare), kHybridGroup));
  // ECH GREASE: outer hello, HKDF-SHA256 with AES-128-GCM, a 32-byte enc, payload of one of the
  // browser's sizes.
  for (const Hello* h : {&ours, &theirs}) {
    const auto& ech = h->bodies.at(kExtEncryptedClientHello);
    ASSERT_GE(ech.size(), 8u + 32u + 2u);
    EXPECT_EQ(std::vector<std::uint8_t>(ech.begin(), ech.begin() + 5),
              (std::vector<std::uint8_t>{0, 0, 1, 0, 1}));
    EXPECT_EQ(ech[6], 0);
    EXPECT_EQ(ech[7], 32);
    const std::size_t payload = (std::size_t{ech[40]} << 8) | ech[41];
    EXPECT_TRUE(payload == 144 || payload == 176 || payload == 208 || payload == 240) << payload;
  }
}

}  // namespace
}  // namespace ovrim::engine::tls13
