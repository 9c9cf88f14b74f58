// WireGuard datagrams as they arrive on the device's socket. Framing: a datagram is taken only
// with a known type, zero reserved bytes and its type's exact size (a transport message: at least
// its header and tag). Handshake messages that no holder of the keys wrote are never taken: the
// initiation does not decrypt, the response does not match our initiation, the MAC does not hold.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "../wireguard_identity.hpp"
#include "engine/wireguard/messages.hpp"
#include "engine/wireguard/noise.hpp"

namespace wg = ovrim::engine::wireguard;

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "wireguard message: %s\n", what);
  std::abort();
}

struct Keys {
  wg::StaticIdentity self = ovrim::fuzz::fixed_identity(0x11);
  wg::StaticIdentity remote = ovrim::fuzz::fixed_identity(0x22);
  wg::PeerSecrets peer;
  wg::CookieChecker checker;
  Keys() {
    peer.remote_static = remote.public_key;
    wg::x25519(peer.static_static, self.private_key, remote.public_key);
    checker.init(self.public_key);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Keys keys;
  const std::span<const std::uint8_t> datagram(data, size);
  wg::MessageType type{};
  const auto verdict = wg::classify_message(datagram, type);
  if (verdict != wg::ParseVerdict::kOk) return 0;
  if (size < 4 || data[1] != 0 || data[2] != 0 || data[3] != 0) broken("reserved bytes taken");
  if (static_cast<std::uint8_t>(type) != data[0]) broken("type differs from the first byte");
  switch (type) {
    case wg::MessageType::kInitiation: {
      if (size != wg::initiation::kSize) broken("initiation of another size");
      if (keys.checker.check_mac1(datagram, wg::initiation::kMac1)) broken("forged MAC1 taken");
      const auto consumed = wg::consume_initiation(
          keys.self, datagram, [&](const wg::PublicKey& k) -> const wg::PeerSecrets* {
            return k == keys.peer.remote_static ? &keys.peer : nullptr;
          });
      if (consumed) broken("forged initiation taken");
      break;
    }
    case wg::MessageType::kResponse: {
      if (size != wg::response::kSize) broken("response of another size");
      if (keys.checker.check_mac1(datagram, wg::response::kMac1)) broken("forged MAC1 taken");
      wg::HandshakeState hs;
      std::uint8_t initiation[wg::initiation::kSize] = {};
      if (!wg::create_initiation(keys.self, keys.peer, hs, 7, wg::Tai64n{}, initiation)) {
        broken("no initiation to answer");
      }
      if (wg::consume_response(keys.self, keys.peer, hs, datagram)) broken("forged response");
      break;
    }
    case wg::MessageType::kCookieReply:
      if (size != wg::cookie_reply::kSize) broken("cookie reply of another size");
      break;
    case wg::MessageType::kTransport:
      if (size < wg::transport::kMinSize || size > wg::kMaxMessageSize) broken("transport size");
      break;
  }
  return 0;
}
