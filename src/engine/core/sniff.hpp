#pragma once
// Recognising the protocol and host name of a flow from its first bytes: the server name of a TLS
// ClientHello, the Host header of an HTTP/1 request, and the server name of the ClientHello in a
// QUIC client's first datagram.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ovrim::engine {

struct SniffResult {
  enum class Status { kFound, kNeedMore, kNotThis };
  Status status = Status::kNotThis;
  std::string protocol;  // "tls", "http" or "quic"
  std::string domain;    // lower case; may be empty when the protocol carries no name
};

SniffResult sniff_tls(std::span<const std::uint8_t> data);
SniffResult sniff_http(std::span<const std::uint8_t> data);
// `datagram` is one UDP payload.
SniffResult sniff_quic(std::span<const std::uint8_t> datagram);
// The same over a client's first datagrams, whose Initials may carry the ClientHello in parts.
SniffResult sniff_quic(std::span<const std::span<const std::uint8_t>> datagrams);
// Runs the named sniffers ("tls", "http", "quic") in order over the bytes.
SniffResult sniff_with(const std::vector<std::string>& sniffers,
                       std::span<const std::uint8_t> data);

}  // namespace ovrim::engine
