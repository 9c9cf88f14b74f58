// Transport messages after a handshake, through the tunnel device's receive path. The target is
// the device's peer: it completes real handshakes with the device (keys and indexes come from a
// fixed random stream, so every input replays the same), seals packets with the session keys it
// derived, and plays a script read from the input: packets at chosen counters under any session
// it made, replays, messages with one bit changed, cut short or lengthened, datagrams of the
// input's own bytes aimed at a live index, the clock moved on, and new handshakes.
//
// Checked against a model of the device's sessions (the newest handshake waits as "next" until
// a packet under it arrives; one "previous" is kept; a session ends 180 s after it was made) and
// of the replay window (a counter is taken once, and only while it is within the window of the
// greatest taken): an authentic packet reaches the interface exactly when the model takes it,
// with its inner packet unchanged; nothing the target did not seal ever does, and a message that
// fails to open moves no window.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "../wireguard_identity.hpp"
#include "common/clock.hpp"
#include "common/random.hpp"
#include "engine/wireguard/device.hpp"
#include "engine/wireguard/messages.hpp"
#include "engine/wireguard/noise.hpp"
#include "engine/wireguard/replay.hpp"
#include "engine/wireguard/test_hex.hpp"
#include "fixed_random.hpp"

namespace wg = ovrim::engine::wireguard;
namespace common = ovrim::common;

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "wireguard transport: %s\n", what);
  std::abort();
}

constexpr std::size_t kMaxHandshakes = 6;
constexpr std::size_t kMaxSteps = 400;
const common::Ipv4Bytes kPeerIp{10, 0, 0, 2};
const common::Ipv4Bytes kStrangerIp{10, 9, 9, 9};
const common::Ipv4Bytes kDeviceIp{10, 0, 0, 1};
const common::Ipv6Bytes kPeerIp6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const wg::Endpoint kPeerEndpoint{common::IpAddress::v4({192, 0, 2, 7}), 51820};

// The two static identities and what the peer side needs of them, made once.
struct Keys {
  wg::StaticIdentity device = ovrim::fuzz::fixed_identity(0x31);
  wg::StaticIdentity peer = ovrim::fuzz::fixed_identity(0x42);
  wg::PeerSecrets towards_device;
  std::string configuration;
  Keys() {
    towards_device.remote_static = device.public_key;
    if (!wg::x25519(towards_device.static_static, peer.private_key, device.public_key)) {
      broken("no shared secret");
    }
    configuration = "private_key=" + wg::test::hex(device.private_key.view()) +
                    "\nlisten_port=51820\npublic_key=" + wg::test::hex(peer.public_key) +
                    "\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n";
  }
};

// One session as the peer sees it, and the model of the device's replay window for it.
struct Session {
  wg::SymmetricKey send;
  std::uint32_t receiver = 0;  // the device's index
  common::Clock::MonotonicTime made{};
  std::uint64_t next_counter = 0;
  std::set<std::uint64_t> taken;
  std::uint64_t greatest = 0;

  bool would_take(std::uint64_t counter) const {
    if (counter >= wg::kRejectAfterMessages || taken.count(counter) != 0) return false;
    return counter > greatest || greatest - counter <= wg::ReplayWindow::kWindow;
  }
  void take(std::uint64_t counter) {
    taken.insert(counter);
    if (counter > greatest) greatest = counter;
  }
};

// What the peer sealed: a whole message and what the device should hand on from it.
enum class Inner { kIpv4, kIpv6, kKeepalive, kStranger, kBytes };
struct Sealed {
  std::size_t session = 0;
  std::uint64_t counter = 0;
  Inner inner = Inner::kIpv4;
  std::vector<std::uint8_t> plaintext;
  std::vector<std::uint8_t> padded;  // what was sealed: the plaintext and zeros to 16 bytes
  std::vector<std::uint8_t> message;
};

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint64_t word(std::size_t bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v |= std::uint64_t{byte()} << (8 * i);
    return v;
  }
  std::vector<std::uint8_t> bytes(std::size_t n) {
    std::vector<std::uint8_t> out;
    while (n-- > 0 && !done()) out.push_back(byte());
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

class MemoryBind final : public wg::Bind {
 public:
  ovrim::engine::Outcome<std::uint16_t> open(std::uint16_t port) override { return port; }
  ovrim::engine::Outcome<std::size_t> receive(std::span<wg::Datagram>,
                                              std::chrono::milliseconds) override {
    return std::size_t{0};
  }
  ovrim::engine::Status send(std::span<const std::span<const std::uint8_t>> messages,
                             const wg::Endpoint&) override {
    for (auto m : messages) sent.emplace_back(m.begin(), m.end());
    return {};
  }
  std::size_t batch_size() const override { return 1; }
  void close() override {}
  std::vector<std::vector<std::uint8_t>> sent;
};

class MemoryPackets final : public wg::PacketInterface {
 public:
  ovrim::engine::Status write(std::span<const std::uint8_t> packet) override {
    written.emplace_back(packet.begin(), packet.end());
    return {};
  }
  std::vector<std::vector<std::uint8_t>> written;
};

// The peer's half of a handshake: its initiation and state, and once answered the response and
// the sending key derived from it.
struct PeerHalf {
  std::uint8_t initiation[wg::initiation::kSize] = {};
  wg::HandshakeState state;
  std::vector<std::uint8_t> response;
  wg::SymmetricKey send;
  bool finished = false;
};

class Run {
 public:
  explicit Run(const Keys& keys) : keys_(keys) {
    wg::DeviceOptions options;
    options.clock = &clock_;
    options.timestamps = [] { return ovrim::engine::Outcome<wg::Tai64n>(wg::tai64n_label(0)); };
    device_.emplace(bind_, packets_, std::move(options));
    if (!device_->configure(keys_.configuration) || !device_->up()) broken("device not set up");
  }

  // A handshake the peer starts; the device's answer gives the new session. The curve operations
  // dominate a run, and the first handshake of every run begins from the same stream position:
  // the peer's half of it is kept from the first run and reused while the device answers it the
  // same way.
  void handshake() {
    clock_.advance(std::chrono::seconds(1));  // past the initiation flood interval
    static std::optional<PeerHalf> first;
    PeerHalf half;
    if (sessions_.empty() && first) {
      half = *first;
      std::uint8_t skipped[wg::kKeySize];  // the ephemeral key the peer would have drawn
      common::fill_random(skipped);
    } else {
      const auto stamp = wg::tai64n_label(
          1700000000000000000LL + static_cast<std::int64_t>(sessions_.size()) * 1000000000LL);
      if (!wg::create_initiation(keys_.peer, keys_.towards_device, half.state,
                                 static_cast<std::uint32_t>(0x1000 + sessions_.size()), stamp,
                                 half.initiation)) {
        broken("no initiation");
      }
      wg::CookieGenerator cookies;
      cookies.init(keys_.device.public_key);
      cookies.add_macs(half.initiation, wg::initiation::kMac1, clock_.monotonic_now());
    }
    bind_.sent.clear();
    device_->receive_datagram(half.initiation, kPeerEndpoint);
    const std::vector<std::uint8_t>* response = nullptr;
    for (const auto& d : bind_.sent) {
      if (d.size() == wg::response::kSize && d[0] == 2) response = &d;
    }
    if (response == nullptr) broken("the device did not answer an initiation");
    if (!half.finished || *response != half.response) {
      wg::HandshakeState hs = half.state;
      if (!wg::consume_response(keys_.peer, keys_.towards_device, hs, *response)) {
        broken("the device's response does not match");
      }
      half.response = *response;
      half.send = wg::derive_session(hs, true).send;
      half.finished = true;
    }
    if (sessions_.empty() && !first) first = half;
    Session s;
    s.receiver = wg::load_le32(response->data() + wg::response::kSender);
    s.send = half.send;
    s.made = clock_.monotonic_now();
    sessions_.push_back(std::move(s));
    next_ = sessions_.size() - 1;
    previous_.reset();
  }

  std::size_t sessions() const { return sessions_.size(); }
  std::size_t history() const { return history_.size(); }
  const Sealed& sealed(std::size_t i) const { return history_[i]; }
  std::uint32_t receiver(std::size_t session) const { return sessions_[session].receiver; }
  Session& session(std::size_t i) { return sessions_[i]; }

  // Seals an inner packet of the kind asked for under `session` at `counter`.
  Sealed seal(std::size_t session, std::uint64_t counter, Inner inner,
              std::vector<std::uint8_t> extra) {
    Sealed out;
    out.session = session;
    out.counter = counter;
    out.inner = inner;
    switch (inner) {
      case Inner::kIpv4:
      case Inner::kStranger:
        out.plaintext = ipv4(inner == Inner::kIpv4 ? kPeerIp : kStrangerIp, extra);
        break;
      case Inner::kIpv6:
        out.plaintext = ipv6(extra);
        break;
      case Inner::kKeepalive:
        break;
      case Inner::kBytes:
        out.plaintext = std::move(extra);
        break;
    }
    out.padded = out.plaintext;
    out.padded.resize((out.padded.size() + 15) / 16 * 16, 0);
    const std::vector<std::uint8_t>& padded = out.padded;
    out.message.assign(wg::transport::kPayload + padded.size() + wg::kTagSize, 0);
    out.message[0] = static_cast<std::uint8_t>(wg::MessageType::kTransport);
    wg::store_le32(out.message.data() + wg::transport::kReceiver, sessions_[session].receiver);
    wg::store_le64(out.message.data() + wg::transport::kCounter, counter);
    wg::aead_seal(sessions_[session].send, counter, {}, padded,
                  std::span(out.message).subspan(wg::transport::kPayload));
    history_.push_back(out);
    return out;
  }

  // Hands an authentic message to the device and checks the outcome against the model.
  void deliver_authentic(const Sealed& m) {
    Session& s = sessions_[m.session];
    const auto now = clock_.monotonic_now();
    const bool held = m.session == current_ || m.session == next_ || m.session == previous_;
    const bool taken =
        held && now - s.made < wg::timing::kRejectAfterTime && s.would_take(m.counter);
    const auto written = receive(m.message);
    if (taken) {
      s.take(m.counter);
      if (next_ == m.session) {
        previous_ = current_;
        current_ = next_;
        next_.reset();
      }
    }
    const bool handed_on = taken && (m.inner == Inner::kIpv4 || m.inner == Inner::kIpv6);
    if (m.inner == Inner::kBytes && taken) {
      if (written.size() > 1) broken("one message gave several packets");
      // The device cannot tell padding from the packet: what it hands on is a prefix of what
      // was sealed, padding included.
      if (written.size() == 1 &&
          (written[0].size() > m.padded.size() ||
           std::memcmp(written[0].data(), m.padded.data(), written[0].size()) != 0)) {
        broken("handed on what was not sealed");
      }
      return;
    }
    if (written.size() != (handed_on ? 1u : 0u)) {
      broken(handed_on ? "authentic fresh packet dropped" : "packet handed on against the model");
    }
    if (handed_on && written[0] != m.plaintext) broken("inner packet changed on the way");
  }

  // Hands on a message the peer did not seal as it is: nothing may come out.
  void deliver_forged(std::vector<std::uint8_t> message, const char* what) {
    if (!receive(std::move(message)).empty()) broken(what);
  }

  void advance(std::chrono::milliseconds by) {
    clock_.advance(by);
    bind_.sent.clear();
    device_->tick();
    if (!packets_.written.empty()) broken("the timers handed on a packet");
  }

 private:
  std::vector<std::vector<std::uint8_t>> receive(std::vector<std::uint8_t> message) {
    packets_.written.clear();
    device_->receive_datagram(message, kPeerEndpoint);
    return std::exchange(packets_.written, {});
  }

  static std::vector<std::uint8_t> ipv4(const common::Ipv4Bytes& source,
                                        const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> p(20, 0);
    const std::size_t total = 20 + payload.size();
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(total >> 8);
    p[3] = static_cast<std::uint8_t>(total);
    p[8] = 64;
    p[9] = 17;
    std::memcpy(p.data() + 12, source.data(), 4);
    std::memcpy(p.data() + 16, kDeviceIp.data(), 4);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
  }

  static std::vector<std::uint8_t> ipv6(const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> p(40, 0);
    p[0] = 0x60;
    p[4] = static_cast<std::uint8_t>(payload.size() >> 8);
    p[5] = static_cast<std::uint8_t>(payload.size());
    p[6] = 17;
    p[7] = 64;
    std::memcpy(p.data() + 8, kPeerIp6.data(), 16);
    p[39] = 1;
    p[24] = 0xfd;
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
  }

  const Keys& keys_;
  common::ManualClock clock_{common::Clock::MonotonicTime{} + std::chrono::hours(1000),
                             common::Clock::SystemTime{}};
  MemoryBind bind_;
  MemoryPackets packets_;
  std::vector<Session> sessions_;
  std::vector<Sealed> history_;
  std::optional<std::size_t> previous_, current_, next_;
  std::optional<wg::Device> device_;  // last: it goes before the seams it holds
};

// The counter a sealing step asks for, relative to what the session has seen.
std::uint64_t pick_counter(Reader& in, Session& s) {
  switch (in.byte() % 5) {
    case 0:
      return s.next_counter++;
    case 1:  // just around the window's far edge
      return s.greatest - wg::ReplayWindow::kWindow - 2 + in.byte() % 5;
    case 2:  // a little ahead or behind
      return s.greatest + static_cast<std::int8_t>(in.byte());
    case 3:  // around the last counter a session may use
      return wg::kRejectAfterMessages - 2 + in.byte() % 4;
    default:
      return in.word(8);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Keys keys;
  ovrim::fuzz::reset_fixed_random();
  Reader in(data, size);
  Run run(keys);
  run.handshake();
  for (std::size_t step = 0; step < kMaxSteps && !in.done(); ++step) {
    const std::uint8_t op = in.byte();
    switch (op % 8) {
      case 0:
      case 1:
      case 2: {  // a sealed packet
        const std::size_t session = in.byte() % run.sessions();
        const std::uint64_t counter = pick_counter(in, run.session(session));
        const auto inner = static_cast<Inner>(in.byte() % 5);
        const std::size_t length = in.byte();
        const Sealed m = run.seal(session, counter, inner, in.bytes(length));
        run.deliver_authentic(m);
        break;
      }
      case 3: {  // a message sent before, again
        if (run.history() == 0) break;
        const Sealed m = run.sealed(in.word(2) % run.history());
        run.deliver_authentic(m);
        break;
      }
      case 4: {  // a sent message with one bit changed
        if (run.history() == 0) break;
        std::vector<std::uint8_t> message = run.sealed(in.word(2) % run.history()).message;
        const std::size_t bit = in.word(2) % (message.size() * 8);
        message[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        run.deliver_forged(std::move(message), "a message with a changed bit was handed on");
        break;
      }
      case 5: {  // a sent message cut short or lengthened
        if (run.history() == 0) break;
        std::vector<std::uint8_t> message = run.sealed(in.word(2) % run.history()).message;
        const std::uint8_t change = in.byte();
        if (change & 1) {
          message.resize(message.size() - 1 - (change >> 1) % message.size());
        } else {
          auto more = in.bytes((change >> 1) + 1);
          if (more.empty()) more.push_back(0);  // the input ended: still one byte longer
          message.insert(message.end(), more.begin(), more.end());
        }
        run.deliver_forged(std::move(message), "a cut or lengthened message was handed on");
        break;
      }
      case 6: {  // the input's own bytes, as a transport message to a live index or as they are
        const std::uint8_t how = in.byte();
        std::vector<std::uint8_t> message = in.bytes(in.byte());
        if (how & 1) {
          message.resize(std::max(message.size(), wg::transport::kMinSize), 0);
          message[0] = static_cast<std::uint8_t>(wg::MessageType::kTransport);
          message[1] = message[2] = message[3] = 0;
          wg::store_le32(message.data() + wg::transport::kReceiver,
                         run.receiver((how >> 1) % run.sessions()));
        }
        run.deliver_forged(std::move(message), "the input's own bytes were handed on");
        break;
      }
      default: {  // the clock moves on; now and then the peer starts a new handshake
        const std::uint8_t how = in.byte();
        const std::uint8_t amount = in.byte();
        run.advance(how & 1 ? std::chrono::milliseconds(amount * 1000)
                            : std::chrono::milliseconds(amount));
        if ((how & 2) && run.sessions() < kMaxHandshakes) run.handshake();
        break;
      }
    }
  }
  return 0;
}
