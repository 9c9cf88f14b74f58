#pragma once
// The seams the tunnel device runs on: a clock, a source of handshake timestamps, a logger, the
// packet interface it hands decrypted packets to, and the datagram bind it talks to peers over.
// The engine's endpoint and the legacy device each plug their own implementations in.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "common/clock.hpp"
#include "common/ip_text.hpp"
#include "engine/core/error.hpp"
#include "engine/core/handshake_timestamp.hpp"

namespace ovrim::engine::wireguard {

// Every protocol timer runs on the monotonic reading of an injected clock.
using Clock = common::Clock;
using TimePoint = common::Clock::MonotonicTime;

// The 12-byte TAI64N label of a handshake initiation, the same type the engine's timestamp
// sources give.
using Tai64n = engine::Tai64nLabel;

// Gives the timestamp for the next handshake initiation. A failure makes the initiation fail: no
// initiation is sent.
using TimestampProvider = std::function<Outcome<Tai64n>()>;

// The label of a wall time given in Unix nanoseconds, with the low 24 bits of the nanoseconds
// cleared so that the label does not reveal the clock's fine grain.
using engine::tai64n_label;
// The label of the current system time.
Outcome<Tai64n> system_timestamp();
// The provider that asks `source` for every initiation's label, or the system clock's label when
// there is no source. The source is shared with the provider, so it lives as long as the device.
TimestampProvider timestamps_from(std::shared_ptr<HandshakeTimestampSource> source);

// The text with which the device announces a completed handshake through its verbose logger,
// before it does the timer work of the completion.
inline constexpr std::string_view kHandshakeCompleteMarker = "ovrimHandshakeComplete";

struct DeviceLogger {
  // Called with a format text; the device passes no arguments, so the text is final.
  std::function<void(std::string_view)> verbose;
  std::function<void(std::string_view)> error;
};

struct Endpoint {
  common::IpAddress address;
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Where decrypted packets go (a TUN device, or memory in the engine's own endpoint). Packets to
// be encrypted come from the owner of the device through `Device::send_packet`.
class PacketInterface {
 public:
  virtual ~PacketInterface() = default;
  virtual Status write(std::span<const std::uint8_t> packet) = 0;
};

// One packet read from a TUN-like device into a buffer the caller owns.
struct PacketBuffer {
  std::span<std::uint8_t> buffer;
  std::size_t size = 0;
};

// A TUN-like device: packets the system routes into the tunnel are read here; decrypted packets
// are written back.
class TunInterface : public PacketInterface {
 public:
  // Waits up to `wait` for packets and fills up to batch.size() of them; returns how many. An
  // error means the device is gone.
  virtual Outcome<std::size_t> read(std::span<PacketBuffer> batch,
                                    std::chrono::milliseconds wait) = 0;
  virtual std::size_t mtu() const = 0;
};

// One received datagram inside a buffer the caller owns, or inside memory of the bind's own: a bind
// may point `buffer` there instead; that memory stays valid until the bind's next receive.
struct Datagram {
  std::span<std::uint8_t> buffer;  // room to receive into
  std::size_t size = 0;            // bytes received
  Endpoint from;
};

// The datagram socket towards peers. Every message starts at offset 0 of its buffer.
class Bind {
 public:
  virtual ~Bind() = default;
  // Opens the socket(s) on `port` (0: the system picks) and returns the actual port.
  virtual Outcome<std::uint16_t> open(std::uint16_t port) = 0;
  // Waits up to `wait` for datagrams and fills up to batch.size() of them; returns how many.
  virtual Outcome<std::size_t> receive(std::span<Datagram> batch,
                                       std::chrono::milliseconds wait) = 0;
  // Sends each message as one datagram to `to`.
  virtual Status send(std::span<const std::span<const std::uint8_t>> messages,
                      const Endpoint& to) = 0;
  virtual std::size_t batch_size() const = 0;
  virtual void close() = 0;
};

}  // namespace ovrim::engine::wireguard
