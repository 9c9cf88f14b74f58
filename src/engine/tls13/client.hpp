#pragma once
// A TLS 1.3 client as a state machine without input or output of its own: the caller sends what it
// is given, feeds in what it reads, and gets application data back. One full handshake with an
// X25519 key share, no resumption, no early data, no client certificate.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/tls13/crypto.hpp"
#include "engine/tls13/key_schedule.hpp"
#include "engine/wireguard/crypto.hpp"

namespace ovrim::engine::tls13 {

inline constexpr std::size_t kMaxPlaintext = 1 << 14;
inline constexpr std::size_t kMaxCiphertext = kMaxPlaintext + 256;
// A certificate chain may be long; every other handshake message fits one record.
inline constexpr std::size_t kMaxCertificateMessage = 1 << 17;
inline constexpr std::size_t kMaxHandshakeMessage = kMaxPlaintext;

enum ContentType : std::uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

// What the server proved about itself: its certificate chain (leaf first, DER) and the signature
// of its CertificateVerify over `signed_content`.
struct ServerProof {
  std::vector<std::vector<std::uint8_t>> chain;
  std::uint16_t scheme = 0;
  std::vector<std::uint8_t> signature;
  std::vector<std::uint8_t> signed_content;
};

using CertificateCheck = std::function<Status(const ServerProof&)>;

// What the ServerHello said.
struct ServerHelloInfo {
  std::array<std::uint8_t, 32> random{};
  std::uint16_t cipher_suite = 0;
  std::array<std::uint8_t, 32> key_share{};
};

class Client {
 public:
  // `client_hello` is the complete handshake message (it may carry data in its session id); `key`
  // is the private half of its X25519 share.
  Client(std::vector<std::uint8_t> client_hello, const wireguard::PrivateKey& key,
         CertificateCheck check);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The first flight: the ClientHello in a record.
  std::vector<std::uint8_t> start() const;
  // Takes bytes read from the server. Appends records to send to `out` and application data to
  // `data`. Any failure is final.
  Status receive(Bytes in, std::vector<std::uint8_t>& out, SecretBytes& data);
  // Makes `receive` stop after each record that gave application data, so that a caller can stop
  // reading TLS at a record boundary (the bytes after it stay unread).
  void set_record_at_a_time(bool on);
  // Bytes received but not yet decoded.
  std::size_t buffered() const;
  // Hands out the bytes received but not yet decoded and forgets them: the stream below carries
  // something else from here on.
  std::vector<std::uint8_t> take_unread();
  // The server ended the stream: a clear failure unless it sent close_notify first.
  Status receive_end() const;
  // Protects application data into records of at most 2^14 bytes of content each.
  Status send(Bytes data, std::vector<std::uint8_t>& out);
  // Appends a close_notify alert.
  void close(std::vector<std::uint8_t>& out);

  bool established() const;
  bool peer_closed() const;
  const ServerHelloInfo& server_hello() const;
  // The protocol the server picked with ALPN, empty when none.
  const std::string& alpn() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace ovrim::engine::tls13
