#pragma once
// The Noise_IKpsk2 handshake as the tunnel protocol uses it, and the MAC1/MAC2 and cookie-reply
// protection around its messages. Functions here only compute; the device owns the state and the
// decisions (timers, rate limits, which peer).

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/wireguard/crypto.hpp"
#include "engine/wireguard/interfaces.hpp"

namespace ovrim::engine::wireguard {

struct StaticIdentity {
  PrivateKey private_key;
  PublicKey public_key{};
};

// One peer's handshake in progress.
struct HandshakeState {
  enum class Stage {
    kNone,
    kInitiationCreated,
    kInitiationConsumed,
    kResponseCreated,
    kResponseConsumed
  };
  Stage stage = Stage::kNone;
  Hash hash{};
  Secret<32> chaining_key;
  PrivateKey ephemeral_private;
  PublicKey remote_ephemeral{};
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;

  void clear();
};

// The keys both sides derive when a handshake completes.
struct SessionKeys {
  SymmetricKey send;
  SymmetricKey receive;
};

// The per-peer constants of the handshake.
struct PeerSecrets {
  PublicKey remote_static{};
  Secret<32> preshared_key;
  Secret<32> static_static;  // DH(our static, their static); zero when the pair is unusable
};

// Fills `msg` (initiation::kSize bytes) up to but not including the MACs.
bool create_initiation(const StaticIdentity& self, const PeerSecrets& peer, HandshakeState& hs,
                       std::uint32_t local_index, const Tai64n& timestamp,
                       std::span<std::uint8_t> msg);

// What an authentic-looking initiation says before its peer is known.
struct ConsumedInitiation {
  PublicKey remote_static{};
  PublicKey remote_ephemeral{};
  Hash hash{};
  Secret<32> chaining_key;
  Tai64n timestamp{};
  std::uint32_t remote_index = 0;
};

// Decrypts the initiator's static key; `find_peer` maps it to that peer's constants (or nullptr
// for an unknown key), which decrypt the timestamp.
std::optional<ConsumedInitiation> consume_initiation(
    const StaticIdentity& self, std::span<const std::uint8_t> msg,
    const std::function<const PeerSecrets*(const PublicKey&)>& find_peer);

// After a consumed initiation (stored in `hs`), fills `msg` (response::kSize bytes) up to the MACs.
bool create_response(const PeerSecrets& peer, HandshakeState& hs, std::uint32_t local_index,
                     std::span<std::uint8_t> msg);

// Checks a response against the initiation in `hs`; on success `hs` holds the final state.
bool consume_response(const StaticIdentity& self, const PeerSecrets& peer, HandshakeState& hs,
                      std::span<const std::uint8_t> msg);

// The transport keys of a completed handshake; wipes the handshake state.
SessionKeys derive_session(HandshakeState& hs, bool initiator);

// MAC1/MAC2 for the messages we send to one peer, and the cookie that peer last gave us.
class CookieGenerator {
 public:
  void init(const PublicKey& remote_static);
  // Writes MAC1 and (with a fresh cookie) MAC2 into a finished initiation or response.
  void add_macs(std::span<std::uint8_t> msg, std::size_t mac1_offset, TimePoint now);
  // Takes a cookie reply for the last message we sent; false when it does not decrypt.
  bool consume_reply(std::span<const std::uint8_t> reply, TimePoint now);

 private:
  Hash mac1_key_{};
  SymmetricKey cookie_key_;
  Mac last_mac1_{};
  bool have_last_mac1_ = false;
  Secret<16> cookie_;
  std::optional<TimePoint> cookie_time_;
};

// MAC1/MAC2 checks for messages sent to us, and the cookie replies we send under load.
class CookieChecker {
 public:
  void init(const PublicKey& local_static);
  bool check_mac1(std::span<const std::uint8_t> msg, std::size_t mac1_offset) const;
  bool check_mac2(std::span<const std::uint8_t> msg, std::size_t mac1_offset, const Endpoint& from,
                  TimePoint now);
  // Fills `reply` (cookie_reply::kSize bytes) for the message `msg` from `from`.
  void create_reply(std::span<const std::uint8_t> msg, std::size_t mac1_offset,
                    std::uint32_t receiver, const Endpoint& from, TimePoint now,
                    std::span<std::uint8_t> reply);

 private:
  void cookie_for(Secret<16>& cookie, const Endpoint& from, TimePoint now);

  Hash mac1_key_{};
  SymmetricKey cookie_key_;
  Secret<32> secret_;
  std::optional<TimePoint> secret_time_;
};

}  // namespace ovrim::engine::wireguard
