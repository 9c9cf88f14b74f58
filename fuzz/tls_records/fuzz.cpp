// What a TLS server sends, fed to the client state machine in pieces whose sizes the input
// chooses. Once the client fails it stays failed; no application data comes out before the
// handshake is established; what is held undecoded never grows beyond one record's worth of
// ciphertext plus the largest handshake message.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/tls13/client.hpp"
#include "engine/tls13/client_hello.hpp"

namespace tls = ovrim::engine::tls13;
namespace wg = ovrim::engine::wireguard;

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "tls records: %s\n", what);
  std::abort();
}

// The seeds carry a ServerHello that echoes this session id.
constexpr std::uint8_t kSessionByte = 0x5e;

// The hello and key are made once: every input meets a fresh client with the same first flight.
std::unique_ptr<tls::Client> make_client() {
  struct First {
    wg::PrivateKey key;
    std::vector<std::uint8_t> hello;
    First() {
      for (std::size_t i = 0; i < wg::kKeySize; ++i) key.data()[i] = 0x33;
      wg::clamp_private_key(key);
      tls::ClientHelloParams params;
      params.random.fill(0x42);
      params.session_id.fill(kSessionByte);
      params.x25519_public = wg::public_key_of(key);
      hello = tls::build_client_hello(params);
    }
  };
  static const First first;
  return std::make_unique<tls::Client>(
      first.hello, first.key, [](const tls::ServerProof&) -> ovrim::engine::Status { return {}; });
}

}  // namespace

// Input: one byte that sets the piece size (1 to 256 bytes, 0 meaning all at once), then the
// server's bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] == 0 ? size : data[0];
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  auto client = make_client();
  bool failed = false;
  while (!rest.empty()) {
    const auto now = rest.first(std::min(piece, rest.size()));
    rest = rest.subspan(now.size());
    std::vector<std::uint8_t> out;
    tls::SecretBytes received;
    const auto status = client->receive(now, out, received);
    if (failed && status) broken("took bytes after failing");
    if (!status) failed = true;
    if (!received.empty() && !client->established()) broken("data before the handshake ended");
    if (status && client->buffered() > tls::kMaxCertificateMessage + tls::kMaxCiphertext + 5) {
      broken("holds more than the largest message");
    }
  }
  if (!failed && !client->peer_closed() && client->receive_end()) {
    broken("the stream ending without close_notify is not a failure");
  }
  return 0;
}
