#pragma once
// The client's Initial packets of a QUIC connection (RFC 9000 17.2.2), opened with the keys every
// observer can derive from the packet's destination connection ID (RFC 9001 5.2; RFC 9369 3.3 for
// version 2), to read the TLS handshake bytes they carry in CRYPTO frames: what sniffing needs to
// find the server name of a QUIC flow.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ovrim::engine {

inline constexpr std::uint32_t kQuicVersion1 = 0x00000001;
inline constexpr std::uint32_t kQuicVersion2 = 0x6b3343cf;

// The CRYPTO stream one datagram brings in its client Initial packets may not exceed this; a
// ClientHello is far smaller.
inline constexpr std::size_t kQuicCryptoLimit = 16384;

// Datagrams of one client a sniff reads Initials from, the first included: a ClientHello too large
// for one datagram runs on into the next ones.
inline constexpr std::size_t kQuicSniffDatagrams = 4;

// The keys protecting a client's Initial packets.
struct QuicInitialKeys {
  std::array<std::uint8_t, 16> key{};
  std::array<std::uint8_t, 12> iv{};
  std::array<std::uint8_t, 16> hp{};
};

// The client's Initial keys of a version this reader knows, for a destination connection ID.
std::optional<QuicInitialKeys> quic_client_initial_keys(std::uint32_t version,
                                                        std::span<const std::uint8_t> dcid);

// The bytes of the CRYPTO stream (from offset 0, as far as they run without a gap) that the
// client Initial packets of one datagram carry. nullopt when the datagram does not start with a
// client Initial packet of a known version that opens with its keys.
std::optional<std::vector<std::uint8_t>> quic_initial_crypto(
    std::span<const std::uint8_t> datagram);
// The same over a client's first datagrams (at most kQuicSniffDatagrams are read): the Initials of
// the later ones count when they carry the first one's version and destination connection ID.
std::optional<std::vector<std::uint8_t>> quic_initial_crypto(
    std::span<const std::span<const std::uint8_t>> datagrams);

}  // namespace ovrim::engine
