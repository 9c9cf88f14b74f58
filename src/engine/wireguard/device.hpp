#pragma once
// One tunnel device: its static key, its peers with their sessions and timers, and the data path
// between a packet interface and a datagram bind. The same device serves the engine's own
// endpoint (packets built in memory) and the legacy device on its own TUN.
//
// All entry points may be called from several threads; one mutex serialises the protocol state.
// Transport packets are sealed and opened in place in jobs of a bounded pool, on worker threads
// when the device has them; each peer keeps two ordered lanes (sending, receiving), so packets
// leave and arrive in the order they were taken in. A received packet's counter is checked against
// the replay window before it is opened and recorded only after it authenticated, in order.
// Without workers every call finishes its packets before it returns.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/core/ip_prefix.hpp"
#include "engine/wireguard/crypto.hpp"
#include "engine/wireguard/interfaces.hpp"
#include "engine/wireguard/noise.hpp"
#include "engine/wireguard/pipeline.hpp"
#include "engine/wireguard/replay.hpp"
#include "engine/wireguard/uapi.hpp"

namespace ovrim::engine::wireguard {

// The protocol's timing constants.
namespace timing {
inline constexpr auto kRekeyAfterTime = std::chrono::seconds(120);
inline constexpr auto kRejectAfterTime = std::chrono::seconds(180);
inline constexpr auto kRekeyAttemptTime = std::chrono::seconds(90);
inline constexpr auto kRekeyTimeout = std::chrono::seconds(5);
inline constexpr auto kKeepaliveTimeout = std::chrono::seconds(10);
inline constexpr auto kInitiationFloodInterval = std::chrono::milliseconds(20);
inline constexpr int kMaxHandshakeAttempts = 18;  // kRekeyAttemptTime / kRekeyTimeout
inline constexpr std::uint64_t kRekeyAfterMessages = 1ULL << 60;
}  // namespace timing

// Why datagrams and packets were dropped, and what was sent, since the device was made.
struct DeviceCounters {
  std::uint64_t short_messages = 0;
  std::uint64_t oversized_messages = 0;
  std::uint64_t unknown_type = 0;
  std::uint64_t unknown_index = 0;
  std::uint64_t bad_mac1 = 0;
  std::uint64_t handshake_rejected = 0;   // did not decrypt, or from an unknown key
  std::uint64_t replayed_initiation = 0;  // timestamp not after the greatest seen
  std::uint64_t initiation_flood = 0;
  std::uint64_t cookie_replies_sent = 0;
  std::uint64_t cookie_replies_accepted = 0;
  std::uint64_t cookie_replies_rejected = 0;
  std::uint64_t expired_keypair = 0;
  std::uint64_t decrypt_failed = 0;
  std::uint64_t replayed_transport = 0;
  std::uint64_t allowed_ip_mismatch = 0;
  std::uint64_t bad_inner_packet = 0;
  std::uint64_t no_route = 0;
  std::uint64_t no_endpoint = 0;
  std::uint64_t staged_dropped = 0;
  std::uint64_t initiations_sent = 0;
  std::uint64_t initiation_failed = 0;
  std::uint64_t responses_sent = 0;
  std::uint64_t keepalives_sent = 0;
  std::uint64_t handshakes_completed = 0;
  std::uint64_t send_failed = 0;
  std::uint64_t write_failed = 0;
  std::uint64_t crypto_backlog_full = 0;  // every job of the pool in flight
};

struct PeerStatus {
  std::optional<Endpoint> endpoint;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t handshakes = 0;  // completed handshakes, both roles
  std::optional<TimePoint> last_handshake;
  std::uint16_t persistent_keepalive = 0;
};

struct DeviceOptions {
  const Clock* clock = nullptr;  // required
  TimestampProvider timestamps;  // empty: the system clock's label
  DeviceLogger logger;
  std::size_t mtu = 1420;  // padding of sent packets stops here
  // Handshake messages per second above which MAC2 (a cookie) is demanded.
  std::uint32_t handshake_load_threshold = 64;
  std::size_t max_staged_packets = 128;  // per peer, while no session exists
  // Threads that seal and open transport packets; 0: the calling thread does it before returning.
  std::size_t crypto_workers = 0;
};

class Device {
 public:
  Device(Bind& bind, PacketInterface& packets, DeviceOptions options);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies a parsed "set" operation.
  Status configure(const UapiSet& set);
  // Parses and applies a "set" body.
  Status configure(std::string_view uapi_set);

  // Opens the bind on the configured port and starts the peers' keepalives.
  Status up();
  // Closes the bind; sessions are dropped.
  void down();
  std::uint16_t port() const;
  std::optional<PublicKey> public_key() const;

  // An IP packet from the interface side: encrypted to the peer whose allowed IPs hold its
  // destination, or staged while a handshake runs.
  void send_packet(std::span<const std::uint8_t> packet);
  // The same for a batch read from a TUN-like device, under one lock.
  void send_packets(std::span<const PacketBuffer> batch);
  // A datagram from the bind; the buffer is decrypted in place.
  void receive_datagram(std::span<std::uint8_t> datagram, const Endpoint& from);
  // Runs the timers that are due on the clock.
  void tick();
  // One round of a receive loop: waits up to `wait` for a batch from the bind, handles it, then
  // runs the timers. Call it from one thread only.
  Status pump(std::chrono::milliseconds wait);

  DeviceCounters counters() const;
  std::optional<PeerStatus> peer_status(const PublicKey& peer) const;

 private:
  struct Keypair;
  struct Peer;
  struct CryptoJob;
  struct IndexEntry {
    Peer* peer = nullptr;
    Keypair* keypair = nullptr;  // nullptr: the peer's handshake
  };

  Peer* find_peer(const PublicKey& key) const;
  Peer& add_peer(const PublicKey& key);
  void remove_peer(Peer& peer);
  void refresh_static_secrets(Peer& peer);
  Peer* route(std::span<const std::uint8_t> packet) const;
  bool source_allowed(const Peer& peer, std::span<const std::uint8_t> packet) const;

  std::uint32_t new_index(Peer& peer, Keypair* keypair);
  void release_index(std::uint32_t index);
  void drop_keypair(std::shared_ptr<Keypair>& kp);
  void drop_sessions(Peer& peer);
  bool usable(const Keypair* kp, TimePoint now) const;
  void install_keypair(Peer& peer, SessionKeys keys, bool initiator, TimePoint now);

  void handle_initiation(std::span<std::uint8_t> msg, const Endpoint& from, TimePoint now);
  void handle_response(std::span<std::uint8_t> msg, const Endpoint& from, TimePoint now);
  void handle_cookie_reply(std::span<std::uint8_t> msg, TimePoint now);
  void handle_transport(std::span<std::uint8_t> msg, const Endpoint& from, TimePoint now);
  void receive_locked(std::span<std::uint8_t> datagram, const Endpoint& from);
  void send_locked(std::span<const std::uint8_t> packet);
  // Whether a received, opened packet is taken; fills `packet` with what goes to the interface.
  bool accept_opened(CryptoJob& job, std::span<const std::uint8_t>& packet);

  CryptoJob* acquire_job();
  void release_job(CryptoJob* job);
  void release_jobs(std::span<PipelineJob* const> jobs);
  // Waits (bounded) until `n` jobs could be taken, so that a reader does not outrun the workers.
  void wait_for_room(std::size_t n, std::chrono::milliseconds wait);
  void run_job(CryptoJob& job);
  void deliver_sent(std::span<PipelineJob* const> jobs);
  void deliver_received(std::span<PipelineJob* const> jobs);
  bool under_load(TimePoint now);

  void send_initiation(Peer& peer, bool retry, TimePoint now);
  void send_staged(Peer& peer, TimePoint now);
  void stage(Peer& peer, std::span<const std::uint8_t> packet);
  void send_keepalive(Peer& peer, TimePoint now);
  void encrypt_and_send(Peer& peer, const std::shared_ptr<Keypair>& kp,
                        std::span<const std::uint8_t> packet, TimePoint now);
  void send_datagram(Peer& peer, std::span<const std::uint8_t> msg);
  void authenticated_sent(Peer& peer, TimePoint now);
  void authenticated_received(Peer& peer, TimePoint now);
  void run_timers(Peer& peer, TimePoint now);
  std::chrono::steady_clock::duration jitter();

  Bind& bind_;
  PacketInterface& packets_;
  DeviceOptions options_;
  mutable std::mutex mu_;
  // Held shared by workers while they send, exclusively while the bind is opened or closed; taken
  // after `mu_` when both are held.
  std::shared_mutex bind_mu_;
  std::optional<StaticIdentity> identity_;
  CookieChecker cookie_checker_;
  std::uint16_t listen_port_ = 0;
  std::uint16_t actual_port_ = 0;
  bool up_ = false;
  std::vector<std::shared_ptr<Peer>> peers_;
  std::vector<std::pair<IpPrefix, Peer*>> allowed_;  // longest prefixes first
  std::unordered_map<std::uint32_t, IndexEntry> indices_;
  TimePoint load_window_{};
  std::uint32_t load_count_ = 0;
  DeviceCounters counters_;

  // The job pool: jobs are made as needed up to a bound and reused.
  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  std::vector<std::unique_ptr<CryptoJob>> all_jobs_;
  std::vector<CryptoJob*> free_jobs_;
  std::size_t room_waiters_ = 0;  // callers in `wait_for_room`

  // receive buffers of the pump thread
  std::vector<std::vector<std::uint8_t>> receive_buffers_;
  std::vector<Datagram> receive_batch_;

  // Last: its threads end before the members they use go.
  WorkerPool workers_;
};

}  // namespace ovrim::engine::wireguard
