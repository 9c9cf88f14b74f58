/*
 * Runs the tunnel device: it turns inner IP packets into encrypted messages for peers and back,
 * and drives handshakes, key rotation and timers. State is guarded by mu_; entry points queue
 * crypto jobs under it, and the jobs run once the lock is let go. A job seals or opens its buffer
 * in place, then its peer's lane passes finished runs to deliver_sent or deliver_received.
 * Incoming messages find their peer through indices_, where an entry without a keypair stands for
 * a handshake still in progress. Locks nest in one direction: mu_ first, then bind_mu_ or
 * jobs_mu_.
 */
#include "engine/wireguard/device.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "common/random.hpp"
#include "engine/wireguard/messages.hpp"

namespace ovrim::engine::wireguard {

using namespace timing;

// One session's keys and counters. The keys are written once in install_keypair and then only
// read, so workers may use them without mu_; the counter and the replay window change under mu_.
struct Device::Keypair {
  // Each job sets these on a cipher of its own: one key is in use on several threads at once.
  SymmetricKey send_key;
  SymmetricKey receive_key;
  // The next packet's counter, raised once per sealed packet. It must not repeat under one key,
  // because the cipher takes it as the nonce.
  std::uint64_t send_counter = 0;
  ReplayWindow replay;
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  // True when this side sent the initiation. Only that side rekeys by age or counter, so the two
  // ends do not both start a handshake.
  bool initiator = false;
  TimePoint created{};
};

// Everything kept for one remote key. It is shared so that a queued job can hold it after
// remove_peer; the lanes capture the device by reference, so the device must outlive each peer.
struct Device::Peer : std::enable_shared_from_this<Peer> {
  Peer(Device& device)
      : send_lane([&device](std::span<PipelineJob* const> jobs) { device.deliver_sent(jobs); }),
        receive_lane(
            [&device](std::span<PipelineJob* const> jobs) { device.deliver_received(jobs); }) {}

  PeerSecrets secrets;
  CookieGenerator cookies;
  // One slot for both roles: starting or answering a handshake overwrites whichever was pending.
  HandshakeState handshake;
  // Highest timestamp accepted from this peer. An initiation must carry a later one, which stops a
  // recorded initiation from being replayed.
  Tai64n greatest_timestamp{};
  std::optional<TimePoint> last_initiation_consumed;
  // Where to send. It comes from the configuration and then follows the source address of
  // authenticated messages, so a peer may change address.
  std::optional<Endpoint> endpoint;
  std::uint16_t keepalive = 0;
  // Kept after a rotation so that packets still on the way under the old keys can be opened.
  std::shared_ptr<Keypair> previous;
  std::shared_ptr<Keypair> current;
  // A session made as responder. It is used for receiving only, until a packet under it shows that
  // the initiator has the keys too.
  std::shared_ptr<Keypair> next;
  std::optional<TimePoint> last_initiation_sent;
  int attempts = 0;
  // Limits the late rekey in accept_opened to one per keypair; install_keypair clears it.
  bool sent_last_minute_handshake = false;
  std::optional<TimePoint> retransmit_at;
  // Armed when data arrives and cleared by anything sent, so a keepalive goes out only if this
  // side had nothing to say.
  std::optional<TimePoint> send_keepalive_at;
  // Armed when data is sent and cleared by anything authenticated that arrives; if it fires, the
  // peer has been silent and a new handshake starts.
  std::optional<TimePoint> new_handshake_at;
  std::optional<TimePoint> zero_keys_at;
  std::optional<TimePoint> persistent_keepalive_at;
  // Packets waiting for a usable session, oldest first. An empty entry is a keepalive.
  std::deque<std::vector<std::uint8_t>> staged;
  std::uint64_t rx_bytes = 0;
  // Also added to by workers as they send, without the device's lock.
  std::atomic<std::uint64_t> tx_bytes{0};
  // Counts handshakes this side started: it is raised in handle_response and not when answering an
  // initiation.
  std::uint64_t handshakes = 0;
  std::optional<TimePoint> last_handshake;
  bool removed = false;  // jobs in flight may outlive the peer's place in the device
  PipelineLane send_lane;
  PipelineLane receive_lane;
};

// One transport packet on its way through the workers. The buffer holds the whole message:
// header, payload and tag.
struct Device::CryptoJob : PipelineJob {
  enum class Kind { kSeal, kOpen };
  Kind kind = Kind::kSeal;
  // Jobs own their peer and keypair, so dropping a session or removing a peer does not free what a
  // worker is using.
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;
  std::uint64_t counter = 0;
  Endpoint endpoint;  // the destination when sealing, the sender when opening
  std::vector<std::uint8_t> buffer;
  std::size_t size = 0;
  std::size_t padded = 0;  // sealing: the padded plaintext's length
  // Written by run_job and read later in accept_opened, so failures are counted in lane order
  // under mu_.
  bool opened = false;
  // Set to the job's key for every packet: a job is worked on by one thread at a time, while a
  // keypair's key is in use on several.
  TransportCipher cipher;
};

namespace {

constexpr std::size_t kReceiveBatch = 32;
// Jobs in flight at most: enough to keep the workers busy, bounded so that a fast reader cannot
// queue without limit.
constexpr std::size_t kMaxJobs = 1024;
// The longest a caller is held back when jobs run out; after that it goes on, and packets that
// find no job are dropped and counted.
constexpr std::chrono::milliseconds kRoomWait{50};

// The destination (or source) address of an IPv4 or IPv6 packet; nullopt when the header is short
// or of another version.
std::optional<common::IpAddress> packet_address(std::span<const std::uint8_t> p, bool destination) {
  if (p.empty()) return std::nullopt;
  // The version is the high half of the first byte: 0x45 gives 4, 0x60 gives 6.
  const int version = p[0] >> 4;
  if (version == 4 && p.size() >= 20) {
    common::Ipv4Bytes a;
    std::memcpy(a.data(), p.data() + (destination ? 16 : 12), 4);
    return common::IpAddress::v4(a);
  }
  if (version == 6 && p.size() >= 40) {
    common::Ipv6Bytes a;
    std::memcpy(a.data(), p.data() + (destination ? 24 : 8), 16);
    return common::IpAddress::v6(a);
  }
  return std::nullopt;
}

// The length an inner packet claims, or 0 when the header is not a valid IPv4/IPv6 header.
std::size_t claimed_length(std::span<const std::uint8_t> p) {
  if (p.empty()) return 0;
  const int version = p[0] >> 4;
  // The IPv4 field covers header and payload: bytes 0x05 0xDC give 1500.
  if (version == 4 && p.size() >= 20) return (std::size_t{p[2]} << 8) | p[3];
  // The IPv6 field leaves out the 40-byte header, so it is added: 0x05 0xB4 is 1460, giving 1500.
  if (version == 6 && p.size() >= 40) return ((std::size_t{p[4]} << 8) | p[5]) + 40;
  return 0;
}

// The format is big-endian, so byte order is time order. Equal timestamps give false, which makes
// an exact repeat count as a replay.
bool timestamp_after(const Tai64n& a, const Tai64n& b) {
  return std::memcmp(a.data(), b.data(), a.size()) > 0;
}

// Runs the jobs a call queued once the call has let go of the device's lock; declared before the
// lock so that it acts after the lock is released.
struct RunQueuedJobs {
  // Delivery takes mu_ itself, and without worker threads the jobs run on the calling thread, so
  // running them under the lock would block on itself.
  WorkerPool& workers;
  ~RunQueuedJobs() { workers.run_pending(); }
};

}  // namespace

// The worker count is read from options_, since the parameter has been moved from by then.
Device::Device(Bind& bind, PacketInterface& packets, DeviceOptions options)
    : bind_(bind),
      packets_(packets),
      options_(std::move(options)),
      workers_(options_.crypto_workers,
               [this](PipelineJob& job) { run_job(static_cast<CryptoJob&>(job)); }) {
  if (!options_.timestamps) options_.timestamps = system_timestamp;
  // Between 1 and 32 buffers: a bind that reports 0 still gets one, and one that reports 128 gets
  // 32.
  receive_buffers_.resize(std::max<std::size_t>(1, std::min(bind_.batch_size(), kReceiveBatch)));
  for (auto& b : receive_buffers_) b.resize(kMaxMessageSize);
  receive_batch_.resize(receive_buffers_.size());
}

// The workers stop first, so that no job touches the bind, a peer or a buffer while these are
// taken down. down() locks mu_ itself and therefore runs outside the block below.
Device::~Device() {
  workers_.stop();
  down();
  {
    std::lock_guard lock(mu_);
    while (!peers_.empty()) remove_peer(*peers_.back());
  }
  for (auto& b : receive_buffers_) common::secure_wipe(b.data(), b.size());
  // Job buffers are worked on in place and can still hold plaintext from opened packets. The
  // references are dropped here because unfinished jobs may still hold a peer.
  for (auto& job : all_jobs_) {
    common::secure_wipe(job->buffer.data(), job->buffer.size());
    job->peer.reset();
    job->keypair.reset();
  }
}

// A text that does not parse is refused before anything is changed.
Status Device::configure(std::string_view uapi_set) {
  auto parsed = parse_uapi_set(uapi_set);
  if (!parsed) return parsed.error();
  return configure(*parsed);
}

Status Device::configure(const UapiSet& set) {
  RunQueuedJobs run{workers_};
  std::lock_guard lock(mu_);
  const auto now = options_.clock->monotonic_now();
  if (set.private_key) {
    // A zero key removes the identity; handshake messages are then rejected until a new key is
    // set.
    if (set.private_key->is_zero()) {
      identity_.reset();
    } else {
      StaticIdentity id;
      id.private_key = *set.private_key;
      clamp_private_key(id.private_key);
      id.public_key = public_key_of(id.private_key);
      identity_ = id;
      cookie_checker_.init(id.public_key);
    }
    // Sessions and the static shared secret both depend on the private key, so each peer starts
    // over. Staged packets stay and wait for the next session.
    for (auto& p : peers_) {
      drop_sessions(*p);
      refresh_static_secrets(*p);
    }
  }
  // While the device is down the port is only stored, and up() opens it.
  if (set.listen_port && *set.listen_port != listen_port_) {
    listen_port_ = *set.listen_port;
    if (up_) {
      // Taken exclusively: deliver_sent holds it shared during a send, so the socket is not
      // replaced in the middle of one.
      std::lock_guard bind_lock(bind_mu_);
      bind_.close();
      auto port = bind_.open(listen_port_);
      if (!port) {
        // When the reopen fails the device counts as down and the call ends here, with the key
        // change applied and the peer entries not yet looked at.
        up_ = false;
        return port.error().wrap("reopen the bind");
      }
      actual_port_ = *port;
    }
  }
  if (set.replace_peers) {
    while (!peers_.empty()) remove_peer(*peers_.back());
  }
  for (const UapiPeer& cfg : set.peers) {
    Peer* peer = find_peer(cfg.public_key);
    if (cfg.remove) {
      if (peer != nullptr) remove_peer(*peer);
      continue;
    }
    if (peer == nullptr) {
      // An update for an unknown peer is skipped without an error.
      if (cfg.update_only) continue;
      peer = &add_peer(cfg.public_key);
    }
    if (cfg.preshared_key) peer->secrets.preshared_key = *cfg.preshared_key;
    if (cfg.endpoint) peer->endpoint = *cfg.endpoint;
    if (cfg.replace_allowed_ips)
      std::erase_if(allowed_, [&](const auto& e) { return e.second == peer; });
    for (const IpPrefix& prefix : cfg.allowed_ips) {
      std::erase_if(allowed_, [&](const auto& e) { return e.first == prefix; });
      allowed_.emplace_back(prefix, peer);
    }
    if (cfg.persistent_keepalive) {
      const bool was_off = peer->keepalive == 0;
      peer->keepalive = *cfg.persistent_keepalive;
      if (peer->keepalive == 0) {
        peer->persistent_keepalive_at.reset();
      } else if (was_off && up_) {
        send_keepalive(*peer, now);
      }
    }
  }
  // Longest prefixes go first, so route and source_allowed can stop at the first match: a /32 is
  // tried before a /24, and a /0 last.
  std::stable_sort(allowed_.begin(), allowed_.end(),
                   [](const auto& a, const auto& b) { return a.first.length > b.first.length; });
  return {};
}

// Calling it on a running device does nothing and succeeds. If the bind does not open, the device
// stays down.
Status Device::up() {
  RunQueuedJobs run{workers_};
  std::lock_guard lock(mu_);
  if (up_) return {};
  {
    std::lock_guard bind_lock(bind_mu_);
    auto port = bind_.open(listen_port_);
    if (!port) return port.error();
    actual_port_ = *port;
  }
  // Set before the keepalives go out, because send_initiation does nothing while the device is
  // down.
  up_ = true;
  const auto now = options_.clock->monotonic_now();
  for (auto& p : peers_)
    if (p->keepalive != 0) send_keepalive(*p, now);
  return {};
}

void Device::down() {
  std::lock_guard lock(mu_);
  if (!up_) return;
  // Jobs still in flight see this in accept_opened and their packets are dropped.
  up_ = false;
  {
    // Waits for a worker's send in progress, so the socket is not closed under it.
    std::lock_guard bind_lock(bind_mu_);
    bind_.close();
  }
  for (auto& p : peers_) {
    drop_sessions(*p);
    p->staged.clear();
  }
}

std::uint16_t Device::port() const {
  std::lock_guard lock(mu_);
  // The port the bind reported when last opened, which is not necessarily listen_port_; down()
  // leaves it unchanged.
  return actual_port_;
}

std::optional<PublicKey> Device::public_key() const {
  std::lock_guard lock(mu_);
  if (!identity_) return std::nullopt;
  return identity_->public_key;
}

DeviceCounters Device::counters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

std::optional<PeerStatus> Device::peer_status(const PublicKey& key) const {
  std::lock_guard lock(mu_);
  const Peer* p = find_peer(key);
  if (p == nullptr) return std::nullopt;
  PeerStatus s;
  s.endpoint = p->endpoint;
  s.rx_bytes = p->rx_bytes;
  // Relaxed order is enough for a statistic that nothing else is synchronised on.
  s.tx_bytes = p->tx_bytes.load(std::memory_order_relaxed);
  s.handshakes = p->handshakes;
  s.last_handshake = p->last_handshake;
  s.persistent_keepalive = p->keepalive;
  return s;
}

// --- peers, indices and keypairs ---

Device::Peer* Device::find_peer(const PublicKey& key) const {
  for (const auto& p : peers_)
    if (p->secrets.remote_static == key) return p.get();
  return nullptr;
}

// Does not look for duplicates, so the caller checks find_peer first. The returned reference
// survives later additions because each peer has its own heap allocation.
Device::Peer& Device::add_peer(const PublicKey& key) {
  auto p = std::make_shared<Peer>(*this);
  p->secrets.remote_static = key;
  p->cookies.init(key);
  // Must follow the assignment of remote_static, which goes into the shared secret.
  refresh_static_secrets(*p);
  peers_.push_back(std::move(p));
  return *peers_.back();
}

// indices_ and allowed_ hold plain pointers to the peer, so both are emptied of it before the
// device gives up its reference.
void Device::remove_peer(Peer& peer) {
  drop_sessions(peer);
  peer.removed = true;
  peer.staged.clear();
  std::erase_if(allowed_, [&](const auto& e) { return e.second == &peer; });
  std::erase_if(peers_, [&](const auto& p) { return p.get() == &peer; });
}

// Leaves the secret cleared when there is no identity or the key exchange fails.
void Device::refresh_static_secrets(Peer& peer) {
  peer.secrets.static_static.clear();
  if (identity_ &&
      !x25519(peer.secrets.static_static, identity_->private_key, peer.secrets.remote_static))
    peer.secrets.static_static.clear();
}

// Picks a random index not in use. Zero is never handed out, so it can mean "no index"; a null
// keypair registers a handshake.
std::uint32_t Device::new_index(Peer& peer, Keypair* keypair) {
  for (;;) {
    std::uint8_t raw[4];
    common::fill_random(raw);
    const std::uint32_t index = load_le32(raw);
    if (index == 0 || indices_.count(index) != 0) continue;
    indices_.emplace(index, IndexEntry{&peer, keypair});
    return index;
  }
}

void Device::release_index(std::uint32_t index) {
  if (index != 0) indices_.erase(index);
}

// The index goes first, since its entry points at the keypair without owning it. Jobs already
// queued keep their own reference and finish.
void Device::drop_keypair(std::shared_ptr<Keypair>& kp) {
  if (!kp) return;
  auto it = indices_.find(kp->local_index);
  if (it != indices_.end() && it->second.keypair == kp.get()) indices_.erase(it);
  kp.reset();
}

void Device::drop_sessions(Peer& peer) {
  drop_keypair(peer.previous);
  drop_keypair(peer.current);
  drop_keypair(peer.next);
  auto it = indices_.find(peer.handshake.local_index);
  // The entry is removed only if it still stands for this peer's handshake; after install_keypair
  // the same number belongs to a keypair.
  if (it != indices_.end() && it->second.keypair == nullptr && it->second.peer == &peer)
    indices_.erase(it);
  peer.handshake.clear();
  peer.retransmit_at.reset();
  peer.send_keepalive_at.reset();
  peer.new_handshake_at.reset();
  peer.zero_keys_at.reset();
  peer.persistent_keepalive_at.reset();
  peer.attempts = 0;
}

// Tells whether a keypair may still seal. It must exist, be young enough and have counters left;
// null is simply not usable.
bool Device::usable(const Keypair* kp, TimePoint now) const {
  return kp != nullptr && now - kp->created < kRejectAfterTime &&
         kp->send_counter < kRejectAfterMessages;
}

// Turns the finished handshake into a keypair and rotates the three slots. The keypair takes over
// the handshake's index, so the peer's messages find it without a new entry.
void Device::install_keypair(Peer& peer, SessionKeys keys, bool initiator, TimePoint now) {
  auto kp = std::make_shared<Keypair>();
  kp->send_key = keys.send;
  kp->receive_key = keys.receive;
  kp->initiator = initiator;
  kp->created = now;
  kp->local_index = peer.handshake.local_index;
  kp->remote_index = peer.handshake.remote_index;
  // The handshake's index now names the keypair.
  indices_[kp->local_index] = IndexEntry{&peer, kp.get()};
  // No entry has index zero, so later cleanup of the handshake cannot find the keypair's entry.
  peer.handshake.local_index = 0;
  // With previous A, current B and next C, a new D as initiator leaves C as previous and D as
  // current, and drops A and B. Without C, B becomes previous and only A is dropped.
  if (initiator) {
    if (peer.next) {
      drop_keypair(peer.previous);
      peer.previous = std::move(peer.next);
      drop_keypair(peer.current);
    } else {
      drop_keypair(peer.previous);
      peer.previous = std::move(peer.current);
    }
    peer.current = std::move(kp);
  } else {
    // As responder, the same start leaves B current for sending and puts D in next; A and C are
    // dropped. accept_opened moves D up later.
    drop_keypair(peer.next);
    drop_keypair(peer.previous);
    peer.next = std::move(kp);
  }
  peer.sent_last_minute_handshake = false;
  // Each new keypair pushes the wipe back, so keys go only after a long time without a handshake.
  peer.zero_keys_at = now + 3 * kRejectAfterTime;
}

// --- receiving ---

void Device::receive_datagram(std::span<std::uint8_t> datagram, const Endpoint& from) {
  // Must come before the lock: a worker needs mu_ in deliver_received before it can give its jobs
  // back, so waiting under mu_ would hold up the very jobs waited for.
  wait_for_room(1, kRoomWait);
  RunQueuedJobs run{workers_};
  std::lock_guard lock(mu_);
  receive_locked(datagram, from);
}

// Sorts one message by type, with mu_ held. Transport goes first because it needs a keypair and
// not the identity; handshake messages must pass the cheap MAC checks before any costly key
// exchange.
void Device::receive_locked(std::span<std::uint8_t> datagram, const Endpoint& from) {
  MessageType type{};
  switch (classify_message(datagram, type)) {
    case ParseVerdict::kShort:
      ++counters_.short_messages;
      return;
    case ParseVerdict::kOversized:
      ++counters_.oversized_messages;
      return;
    case ParseVerdict::kUnknownType:
      ++counters_.unknown_type;
      return;
    case ParseVerdict::kOk:
      break;
  }
  const auto now = options_.clock->monotonic_now();
  if (type == MessageType::kTransport) {
    handle_transport(datagram, from, now);
    return;
  }
  if (!identity_) {
    ++counters_.handshake_rejected;
    return;
  }
  if (type == MessageType::kCookieReply) {
    handle_cookie_reply(datagram, now);
    return;
  }
  const bool init = type == MessageType::kInitiation;
  const std::size_t mac1 = init ? initiation::kMac1 : response::kMac1;
  // Checked before under_load, so messages with a wrong mac1 do not count towards the load.
  if (!cookie_checker_.check_mac1(datagram, mac1)) {
    ++counters_.bad_mac1;
    return;
  }
  // Under load the sender must also show a cookie tied to its address. Without one it gets a
  // cookie reply and the handshake is not processed.
  if (under_load(now) && !cookie_checker_.check_mac2(datagram, mac1, from, now)) {
    std::uint8_t reply[cookie_reply::kSize];
    // Initiations and responses both carry the sender's index at offset 4; the reply is addressed
    // to it.
    const std::uint32_t sender = load_le32(datagram.data() + 4);
    cookie_checker_.create_reply(datagram, mac1, sender, from, now, reply);
    const std::span<const std::uint8_t> msg(reply, sizeof(reply));
    if (!bind_.send(std::span(&msg, 1), from)) ++counters_.send_failed;
    ++counters_.cookie_replies_sent;
    return;
  }
  if (init) {
    handle_initiation(datagram, from, now);
  } else {
    handle_response(datagram, from, now);
  }
}

// Counts the call in a window of at least a second. With a threshold of 20, the 21st message of a
// window is the first to be under load.
bool Device::under_load(TimePoint now) {
  if (now - load_window_ >= std::chrono::seconds(1)) {
    load_window_ = now;
    load_count_ = 0;
  }
  ++load_count_;
  return load_count_ > options_.handshake_load_threshold;
}

// Answers an initiation: checks it, overwrites the handshake slot, creates the keypair, then
// replies. The keypair waits in next until the initiator uses it.
void Device::handle_initiation(std::span<std::uint8_t> msg, const Endpoint& from, TimePoint now) {
  auto consumed =
      consume_initiation(*identity_, msg, [this](const PublicKey& key) -> const PeerSecrets* {
        const Peer* p = find_peer(key);
        return p == nullptr ? nullptr : &p->secrets;
      });
  if (!consumed) {
    ++counters_.handshake_rejected;
    return;
  }
  // mu_ is held throughout, so a peer found during the lookup above is still there.
  Peer& peer = *find_peer(consumed->remote_static);
  if (!timestamp_after(consumed->timestamp, peer.greatest_timestamp)) {
    ++counters_.replayed_initiation;
    return;
  }
  if (peer.last_initiation_consumed &&
      now - *peer.last_initiation_consumed < kInitiationFloodInterval) {
    ++counters_.initiation_flood;
    return;
  }
  // Recorded only when both checks passed, so a message refused as flood moves neither mark. It
  // comes before the reply, so an accepted initiation is used up even if the response cannot be
  // created.
  peer.greatest_timestamp = consumed->timestamp;
  peer.last_initiation_consumed = now;

  // An initiation of our own may be pending in this slot. Its index is removed, and a late
  // response to it then counts as an unknown index.
  auto old = indices_.find(peer.handshake.local_index);
  if (old != indices_.end() && old->second.keypair == nullptr) indices_.erase(old);
  peer.handshake.clear();
  peer.handshake.hash = consumed->hash;
  peer.handshake.chaining_key = consumed->chaining_key;
  peer.handshake.remote_ephemeral = consumed->remote_ephemeral;
  peer.handshake.remote_index = consumed->remote_index;
  peer.handshake.stage = HandshakeState::Stage::kInitiationConsumed;
  // Set before send_datagram, so the reply goes to the address the initiation came from.
  peer.endpoint = from;

  std::uint8_t reply[response::kSize];
  const std::uint32_t index = new_index(peer, nullptr);
  if (!create_response(peer.secrets, peer.handshake, index, reply)) {
    release_index(index);
    peer.handshake.clear();
    ++counters_.handshake_rejected;
    return;
  }
  // The MACs cover the finished message, so they are added last.
  peer.cookies.add_macs(reply, response::kMac1, now);
  install_keypair(peer, derive_session(peer.handshake, false), false, now);
  send_datagram(peer, reply);
  ++counters_.responses_sent;
  authenticated_received(peer, now);
  authenticated_sent(peer, now);
}

void Device::handle_response(std::span<std::uint8_t> msg, const Endpoint& from, TimePoint now) {
  const auto it = indices_.find(load_le32(msg.data() + response::kReceiver));
  // An entry that already names a keypair means the handshake is complete, so a duplicate response
  // stops here.
  if (it == indices_.end() || it->second.keypair != nullptr) {
    ++counters_.unknown_index;
    return;
  }
  Peer& peer = *it->second.peer;
  // On failure the index entry and the retransmit timer stay, so the wait for a valid response is
  // not ended by a bad one.
  if (!consume_response(*identity_, peer.secrets, peer.handshake, msg)) {
    ++counters_.handshake_rejected;
    return;
  }
  peer.endpoint = from;
  install_keypair(peer, derive_session(peer.handshake, true), true, now);
  // The completion is announced before the timer work, so observers see it even if that work sends.
  if (options_.logger.verbose) options_.logger.verbose(kHandshakeCompleteMarker);
  peer.retransmit_at.reset();
  peer.attempts = 0;
  peer.last_handshake = now;
  ++peer.handshakes;
  ++counters_.handshakes_completed;
  authenticated_received(peer, now);
  // Confirms the session to the responder: staged packets, or a keepalive.
  send_keepalive(peer, now);
}

void Device::handle_cookie_reply(std::span<std::uint8_t> msg, TimePoint now) {
  const auto it = indices_.find(load_le32(msg.data() + cookie_reply::kReceiver));
  // Unlike handle_response, this accepts entries with a keypair: a responder's index already names
  // one by the time a cookie reply to its response arrives.
  if (it == indices_.end()) {
    ++counters_.unknown_index;
    return;
  }
  if (it->second.peer->cookies.consume_reply(msg, now)) {
    ++counters_.cookie_replies_accepted;
  } else {
    ++counters_.cookie_replies_rejected;
  }
}

// Queues a transport packet for opening. It runs the cheap checks under mu_; what depends on
// authentication is left to accept_opened.
void Device::handle_transport(std::span<std::uint8_t> msg, const Endpoint& from, TimePoint now) {
  const auto it = indices_.find(load_le32(msg.data() + transport::kReceiver));
  if (it == indices_.end() || it->second.keypair == nullptr) {
    ++counters_.unknown_index;
    return;
  }
  Peer& peer = *it->second.peer;
  Keypair* kp = it->second.keypair;
  const std::uint64_t counter = load_le64(msg.data() + transport::kCounter);
  if (now - kp->created >= kRejectAfterTime || counter >= kRejectAfterMessages) {
    ++counters_.expired_keypair;
    return;
  }
  // A counter already seen costs no decryption; the window itself moves only once the packet
  // authenticated (accept_opened), so a forged counter cannot move it.
  if (!kp->replay.may_accept(counter)) {
    ++counters_.replayed_transport;
    return;
  }
  CryptoJob* job = acquire_job();
  if (job == nullptr) {
    ++counters_.crypto_backlog_full;
    return;
  }
  job->kind = CryptoJob::Kind::kOpen;
  job->peer = peer.shared_from_this();
  // The index entry holds a plain pointer, so the owning slot is searched to give the job a share
  // of the keypair.
  for (auto* held : {&peer.previous, &peer.current, &peer.next})
    if (held->get() == kp) job->keypair = *held;
  if (!job->keypair) {  // an index names only keypairs its peer holds; kept safe regardless
    release_job(job);
    ++counters_.unknown_index;
    return;
  }
  job->counter = counter;
  job->endpoint = from;
  if (job->buffer.size() < msg.size()) job->buffer.resize(msg.size());
  // Copied because the caller's buffer is reused for the next datagram while the job is still
  // waiting.
  std::memcpy(job->buffer.data(), msg.data(), msg.size());
  job->size = msg.size();
  // Joining the lane under mu_ fixes the delivery order as the arrival order. It precedes defer,
  // because run_job finishes by completing the job on its lane.
  peer.receive_lane.enqueue(*job);
  workers_.defer(*job);
}

// Decides, with mu_ held, what an opened packet changes, and returns true if it goes to the
// interface. The resulting packet points into the job's buffer, so it is valid only until the job
// is released.
bool Device::accept_opened(CryptoJob& job, std::span<const std::uint8_t>& packet) {
  Peer& peer = *job.peer;
  Keypair* kp = job.keypair.get();
  // The peer may have been removed, or the device taken down, while the job was with a worker.
  if (peer.removed || !up_) return false;
  if (!job.opened) {
    ++counters_.decrypt_failed;
    return false;
  }
  // In the order the packets arrived: a counter that came twice is taken once.
  if (!kp->replay.accept(job.counter)) {
    ++counters_.replayed_transport;
    return false;
  }
  const auto now = options_.clock->monotonic_now();
  const std::span<const std::uint8_t> msg(job.buffer.data(), job.size);
  // Only a packet that authenticated and is not a repeat may move the endpoint.
  peer.endpoint = job.endpoint;
  peer.rx_bytes += msg.size();
  // The first packet under next confirms that session. With previous A, current B and next C, the
  // result is previous B and current C, and staged packets can leave.
  if (peer.next && peer.next.get() == kp) {
    drop_keypair(peer.previous);
    peer.previous = std::move(peer.current);
    peer.current = std::move(peer.next);
    send_staged(peer, now);
  }
  authenticated_received(peer, now);
  // A side that mostly receives would not reach the rekey check in encrypt_and_send, so the
  // initiator also renews here shortly before the keys expire.
  if (peer.current.get() == kp && kp->initiator && !peer.sent_last_minute_handshake &&
      now - kp->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
    peer.sent_last_minute_handshake = true;
    send_initiation(peer, false, now);
  }
  const auto payload = msg.subspan(transport::kPayload, msg.size() - transport::kMinSize);
  if (payload.empty()) return false;  // a keepalive
  const std::size_t length = claimed_length(payload);
  // The payload may be longer than the inner packet because of padding, but not shorter: 112 bytes
  // with a header claiming 100 yield 100.
  if (length == 0 || length > payload.size()) {
    ++counters_.bad_inner_packet;
    return false;
  }
  packet = payload.first(length);
  if (!source_allowed(peer, packet)) {
    ++counters_.allowed_ip_mismatch;
    return false;
  }
  // Armed for data but not for keepalives, so two idle peers do not keep answering each other. A
  // running timer is not moved.
  if (!peer.send_keepalive_at) peer.send_keepalive_at = now + kKeepaliveTimeout;
  return true;
}

// --- the crypto jobs ---

Device::CryptoJob* Device::acquire_job() {
  std::lock_guard lock(jobs_mu_);
  if (free_jobs_.empty()) {
    if (all_jobs_.size() >= kMaxJobs) return nullptr;
    all_jobs_.push_back(std::make_unique<CryptoJob>());
    return all_jobs_.back().get();
  }
  CryptoJob* job = free_jobs_.back();
  free_jobs_.pop_back();
  return job;
}

void Device::release_job(CryptoJob* job) {
  PipelineJob* one = job;
  release_jobs(std::span(&one, 1));
}

void Device::release_jobs(std::span<PipelineJob* const> jobs) {
  // References are dropped before jobs_mu_ is taken, since the last one destroys a peer or a
  // keypair.
  for (PipelineJob* job : jobs) {
    auto* j = static_cast<CryptoJob*>(job);
    j->peer.reset();
    j->keypair.reset();
  }
  bool waited_on = false;
  {
    std::lock_guard lock(jobs_mu_);
    for (PipelineJob* job : jobs) free_jobs_.push_back(static_cast<CryptoJob*>(job));
    waited_on = room_waiters_ != 0;
  }
  if (waited_on) jobs_cv_.notify_all();
}

// Blocks until n jobs can be had or the time is up, and does not report which. Callers must not
// hold mu_.
void Device::wait_for_room(std::size_t n, std::chrono::milliseconds wait) {
  if (workers_.threads() == 0) return;  // jobs are done before each call returns
  std::unique_lock lock(jobs_mu_);
  const auto room = [&] {
    // Jobs not created yet count as room: 1000 created with 10 free leaves 10 + 24 = 34. The
    // request is capped at kMaxJobs, since a larger one could never be met.
    return free_jobs_.size() + (kMaxJobs - all_jobs_.size()) >= std::min(n, kMaxJobs);
  };
  if (room()) return;
  ++room_waiters_;
  jobs_cv_.wait_for(lock, wait, room);
  --room_waiters_;
}

// The worker's part, run without mu_. It touches only the job and the fixed keys; counters and
// timers are left to delivery.
void Device::run_job(CryptoJob& job) {
  // The job's lane lives in its peer; keep the peer until the lane is done with the job.
  const std::shared_ptr<Peer> keep = job.peer;
  TransportCipher& cipher = job.cipher;
  if (job.kind == CryptoJob::Kind::kSeal) {
    cipher.set_key(job.keypair->send_key);
    cipher.seal(job.counter, {},
                std::span(job.buffer.data() + transport::kPayload, job.padded + kTagSize),
                job.padded);
  } else {
    cipher.set_key(job.keypair->receive_key);
    job.opened = cipher.open(
        job.counter, {},
        std::span(job.buffer.data() + transport::kPayload, job.size - transport::kPayload));
  }
  // Completing may deliver and release the job, so it is not used afterwards.
  job.lane->complete(job);
}

// Sends a finished run in lane order, grouping neighbours with the same endpoint: destinations A,
// A, B, A make three calls. If a call fails, its whole group counts as failed.
void Device::deliver_sent(std::span<PipelineJob* const> jobs) {
  if (jobs.empty()) return;
  std::array<std::span<const std::uint8_t>, PipelineLane::kMaxRun> messages;
  std::uint64_t sent_bytes = 0;
  std::uint64_t failed = 0;
  // A lane belongs to one peer, so every job of the run is that peer's.
  Peer& peer = *static_cast<CryptoJob&>(*jobs.front()).peer;
  std::size_t i = 0;
  // Shared, so several lanes can send at once while closing or reopening the bind waits.
  std::shared_lock bind_lock(bind_mu_);
  while (i < jobs.size()) {
    // Consecutive jobs to one endpoint leave in one call.
    auto& first = static_cast<CryptoJob&>(*jobs[i]);
    std::size_t n = 0;
    std::uint64_t bytes = 0;
    while (i + n < jobs.size() && n < messages.size()) {
      auto& job = static_cast<CryptoJob&>(*jobs[i + n]);
      if (!(job.endpoint == first.endpoint)) break;
      messages[n] = std::span<const std::uint8_t>(job.buffer.data(), job.size);
      bytes += job.size;
      ++n;
    }
    if (bind_.send(std::span(messages.data(), n), first.endpoint)) {
      sent_bytes += bytes;
    } else {
      failed += n;
    }
    i += n;
  }
  // Released before mu_ is taken below. configure, up and down take mu_ and then bind_mu_, so
  // holding them the other way round could deadlock.
  bind_lock.unlock();
  peer.tx_bytes.fetch_add(sent_bytes, std::memory_order_relaxed);
  if (failed != 0) {
    std::lock_guard lock(mu_);
    counters_.send_failed += failed;
  }
  release_jobs(jobs);
}

// Accepts a run under one lock, then writes without it, so a slow interface does not hold up the
// device. The jobs are released last because the packets lie in their buffers.
void Device::deliver_received(std::span<PipelineJob* const> jobs) {
  std::array<std::span<const std::uint8_t>, PipelineLane::kMaxRun> packets;
  std::size_t n = 0;
  {
    std::lock_guard lock(mu_);
    for (PipelineJob* job : jobs) {
      std::span<const std::uint8_t> packet;
      if (accept_opened(static_cast<CryptoJob&>(*job), packet)) packets[n++] = packet;
    }
  }
  std::uint64_t failed = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (!packets_.write(packets[i])) ++failed;
  if (failed != 0) {
    std::lock_guard lock(mu_);
    counters_.write_failed += failed;
  }
  release_jobs(jobs);
}

// --- sending ---

Device::Peer* Device::route(std::span<const std::uint8_t> packet) const {
  const auto dst = packet_address(packet, true);
  if (!dst) return nullptr;
  for (const auto& [prefix, peer] : allowed_)
    if (prefix.contains(*dst)) return peer;
  return nullptr;
}

bool Device::source_allowed(const Peer& peer, std::span<const std::uint8_t> packet) const {
  const auto src = packet_address(packet, false);
  if (!src) return false;
  for (const auto& [prefix, owner] : allowed_)
    if (prefix.contains(*src)) return owner == &peer;
  return false;
}

void Device::send_packet(std::span<const std::uint8_t> packet) {
  wait_for_room(1, kRoomWait);
  RunQueuedJobs run{workers_};
  std::lock_guard lock(mu_);
  send_locked(packet);
}

void Device::send_packets(std::span<const PacketBuffer> batch) {
  wait_for_room(batch.size(), kRoomWait);
  RunQueuedJobs run{workers_};
  std::lock_guard lock(mu_);
  for (const PacketBuffer& p : batch) send_locked(p.buffer.first(p.size));
}

void Device::send_locked(std::span<const std::uint8_t> packet) {
  if (!up_) return;
  // The limit leaves room for the header and tag within the largest message.
  if (packet.size() > kMaxMessageSize - transport::kMinSize || claimed_length(packet) == 0) {
    ++counters_.bad_inner_packet;
    return;
  }
  Peer* peer = route(packet);
  if (peer == nullptr) {
    ++counters_.no_route;
    return;
  }
  const auto now = options_.clock->monotonic_now();
  // A packet also queues when others are already waiting, even if the session is usable, so it
  // does not overtake them.
  if (!peer->staged.empty() || !usable(peer->current.get(), now)) {
    stage(*peer, packet);
    send_staged(*peer, now);
    return;
  }
  encrypt_and_send(*peer, peer->current, packet, now);
}

void Device::stage(Peer& peer, std::span<const std::uint8_t> packet) {
  // When the queue is full the oldest packet gives way to the newest.
  if (peer.staged.size() >= options_.max_staged_packets) {
    peer.staged.pop_front();
    ++counters_.staged_dropped;
  }
  peer.staged.emplace_back(packet.begin(), packet.end());
}

// Sends what is waiting, or asks for a session. Repeated calls without one are harmless, as
// send_initiation limits its own rate.
void Device::send_staged(Peer& peer, TimePoint now) {
  if (peer.staged.empty()) return;
  if (!usable(peer.current.get(), now)) {
    send_initiation(peer, false, now);
    return;
  }
  // Checked again for each packet, since each one uses up a counter.
  while (!peer.staged.empty() && usable(peer.current.get(), now)) {
    std::vector<std::uint8_t> p = std::move(peer.staged.front());
    peer.staged.pop_front();
    encrypt_and_send(peer, peer.current, p, now);
  }
}

// Makes sure something authenticated goes out. Waiting packets serve as well as an empty one, so
// they are sent in its place.
void Device::send_keepalive(Peer& peer, TimePoint now) {
  if (peer.staged.empty()) {
    if (usable(peer.current.get(), now)) {
      encrypt_and_send(peer, peer.current, {}, now);
    } else {
      // An empty packet waits for the session like any other.
      peer.staged.emplace_back();
      send_initiation(peer, false, now);
    }
    return;
  }
  send_staged(peer, now);
}

// Builds the message and queues its sealing, with mu_ held and a usable keypair. Endpoint and job
// are checked first, so a dropped packet does not use up a counter.
void Device::encrypt_and_send(Peer& peer, const std::shared_ptr<Keypair>& keypair,
                              std::span<const std::uint8_t> packet, TimePoint now) {
  if (!peer.endpoint) {
    ++counters_.no_endpoint;
    return;
  }
  CryptoJob* job = acquire_job();
  if (job == nullptr) {
    ++counters_.crypto_backlog_full;
    return;
  }
  Keypair& kp = *keypair;
  std::size_t padded = packet.size();
  // Pads to a multiple of 16 but not beyond the MTU, and never below the packet itself. With an
  // MTU of 1420, 100 becomes 112, 1420 stays 1420 where rounding would give 1424, and 1500 stays
  // 1500.
  if (padded % 16 != 0)
    padded = std::min(padded + (16 - padded % 16), std::max(packet.size(), options_.mtu));
  const std::uint64_t counter = kp.send_counter++;
  const std::size_t size = transport::kPayload + padded + kTagSize;
  if (job->buffer.size() < size) job->buffer.resize(size);
  std::uint8_t* out = job->buffer.data();
  out[0] = static_cast<std::uint8_t>(MessageType::kTransport);
  out[1] = out[2] = out[3] = 0;
  store_le32(out + transport::kReceiver, kp.remote_index);
  store_le64(out + transport::kCounter, counter);
  if (!packet.empty()) std::memcpy(out + transport::kPayload, packet.data(), packet.size());
  // Needed because the buffer is reused: without it, bytes of an earlier packet would travel as
  // padding.
  std::memset(out + transport::kPayload + packet.size(), 0, padded - packet.size());
  job->kind = CryptoJob::Kind::kSeal;
  job->peer = peer.shared_from_this();
  job->keypair = keypair;
  job->counter = counter;
  job->endpoint = *peer.endpoint;
  job->size = size;
  job->padded = padded;
  // Counters are assigned and jobs queued under the same lock, so packets leave in counter order
  // although workers may finish out of order.
  peer.send_lane.enqueue(*job);
  workers_.defer(*job);
  if (packet.empty()) {
    ++counters_.keepalives_sent;
  } else if (!peer.new_handshake_at) {
    peer.new_handshake_at = now + kKeepaliveTimeout + kRekeyTimeout;
  }
  authenticated_sent(peer, now);
  if (kp.initiator && peer.current.get() == &kp &&
      (counter >= kRekeyAfterMessages || now - kp.created >= kRekeyAfterTime))
    send_initiation(peer, false, now);
}

// Sends a handshake message at once, without a job. bind_mu_ is not needed, because the bind is
// opened and closed only with mu_ held, as it is here.
void Device::send_datagram(Peer& peer, std::span<const std::uint8_t> msg) {
  if (!peer.endpoint) {
    ++counters_.no_endpoint;
    return;
  }
  if (!bind_.send(std::span(&msg, 1), *peer.endpoint)) {
    ++counters_.send_failed;
    return;
  }
  peer.tx_bytes.fetch_add(msg.size(), std::memory_order_relaxed);
}

// Starts or repeats a handshake. A fresh request is ignored within kRekeyTimeout of the last one
// and restarts the attempt count; a retry from run_timers skips both.
void Device::send_initiation(Peer& peer, bool retry, TimePoint now) {
  if (!retry) {
    if (peer.last_initiation_sent && now - *peer.last_initiation_sent < kRekeyTimeout) return;
    peer.attempts = 0;
  }
  if (!identity_ || !peer.endpoint || !up_) return;
  // Noted before anything can fail, so failed attempts are rate limited too.
  peer.last_initiation_sent = now;
  auto timestamp = options_.timestamps();
  if (!timestamp) {
    ++counters_.initiation_failed;
    if (options_.logger.error)
      options_.logger.error("handshake initiation not created: " + timestamp.error().text());
    return;
  }
  // The new initiation replaces the pending one, and a late response to the old one no longer
  // finds an index.
  auto old = indices_.find(peer.handshake.local_index);
  if (old != indices_.end() && old->second.keypair == nullptr) indices_.erase(old);
  std::uint8_t msg[initiation::kSize];
  const std::uint32_t index = new_index(peer, nullptr);
  if (!create_initiation(*identity_, peer.secrets, peer.handshake, index, *timestamp, msg)) {
    release_index(index);
    peer.handshake.clear();
    ++counters_.initiation_failed;
    return;
  }
  peer.cookies.add_macs(msg, initiation::kMac1, now);
  send_datagram(peer, msg);
  ++counters_.initiations_sent;
  authenticated_sent(peer, now);
  peer.retransmit_at = now + kRekeyTimeout + jitter();
}

std::chrono::steady_clock::duration Device::jitter() {
  std::uint8_t raw[2];
  common::fill_random(raw);
  // Gives 0 to 333 ms, so that peers do not retry in step: bytes 0xE8 0x03 make 1000, and 1000 %
  // 334 is 332.
  return std::chrono::milliseconds((raw[0] | (raw[1] << 8)) % 334);
}

// Called for each authenticated message sent. It makes a pending keepalive unnecessary and
// restarts the persistent interval.
void Device::authenticated_sent(Peer& peer, TimePoint now) {
  peer.send_keepalive_at.reset();
  if (peer.keepalive != 0)
    peer.persistent_keepalive_at = now + std::chrono::seconds(peer.keepalive);
}

// Any authenticated message shows that the peer is alive. Traffic in either direction postpones
// the persistent keepalive.
void Device::authenticated_received(Peer& peer, TimePoint now) {
  peer.new_handshake_at.reset();
  if (peer.keepalive != 0)
    peer.persistent_keepalive_at = now + std::chrono::seconds(peer.keepalive);
}

// --- timers ---

void Device::tick() {
  RunQueuedJobs run{workers_};
  std::lock_guard lock(mu_);
  if (!up_) return;
  const auto now = options_.clock->monotonic_now();
  for (auto& p : peers_) run_timers(*p, now);
}

// Fires the deadlines that have passed. Each is cleared before its action, because the action may
// arm it again.
void Device::run_timers(Peer& peer, TimePoint now) {
  if (peer.retransmit_at && now >= *peer.retransmit_at) {
    peer.retransmit_at.reset();
    // The first initiation is not counted: with a limit of 3, four go out before giving up.
    if (peer.attempts >= kMaxHandshakeAttempts) {
      // Give up: what waited for the session is dropped, and the keys go unless a handshake comes.
      counters_.staged_dropped += peer.staged.size();
      peer.staged.clear();
      // A deadline already set is kept, so failed handshakes do not extend the life of old keys.
      if (!peer.zero_keys_at) peer.zero_keys_at = now + 3 * kRejectAfterTime;
    } else {
      ++peer.attempts;
      send_initiation(peer, true, now);
    }
  }
  if (peer.new_handshake_at && now >= *peer.new_handshake_at) {
    peer.new_handshake_at.reset();
    send_initiation(peer, false, now);
  }
  if (peer.send_keepalive_at && now >= *peer.send_keepalive_at) {
    peer.send_keepalive_at.reset();
    send_keepalive(peer, now);
  }
  if (peer.persistent_keepalive_at && now >= *peer.persistent_keepalive_at) {
    peer.persistent_keepalive_at.reset();
    if (peer.keepalive != 0) send_keepalive(peer, now);
  }
  // Drops the keys and the pending handshake, but unlike drop_sessions leaves the other timers
  // alone.
  if (peer.zero_keys_at && now >= *peer.zero_keys_at) {
    peer.zero_keys_at.reset();
    drop_keypair(peer.previous);
    drop_keypair(peer.current);
    drop_keypair(peer.next);
    auto it = indices_.find(peer.handshake.local_index);
    if (it != indices_.end() && it->second.keypair == nullptr) indices_.erase(it);
    peer.handshake.clear();
  }
}

// One round of the receive loop. Its buffers are used without a lock, so only one thread may pump
// at a time.
Status Device::pump(std::chrono::milliseconds wait) {
  wait_for_room(receive_batch_.size(), kRoomWait);
  for (std::size_t i = 0; i < receive_batch_.size(); ++i) {
    receive_batch_[i].buffer = receive_buffers_[i];
    receive_batch_[i].size = 0;
  }
  // Waits without mu_, so other threads can send meanwhile. An error returns before the timers
  // run.
  auto n = bind_.receive(receive_batch_, wait);
  if (!n) return n.error();
  {
    RunQueuedJobs run{workers_};
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < *n; ++i)
      receive_locked(receive_batch_[i].buffer.first(receive_batch_[i].size),
                     receive_batch_[i].from);
  }
  // Outside the block because tick locks mu_ itself. It runs even when nothing arrived, so the
  // wait bounds how late timers fire.
  tick();
  return {};
}

}  // namespace ovrim::engine::wireguard
