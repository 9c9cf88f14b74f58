#pragma once
// Recognising the protocol and host name of a flow from its first bytes: the server name of a TLS
// ClientHello and the Host header of an HTTP/1 request.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ovrim::engine {

struct SniffResult {
  enum class Status { kFound, kNeedMore, kNotThis };
  Status status = Status::kNotThis;
  std::string protocol;  // "tls" or "http"
  std::string domain;    // lower case; may be empty when the protocol carries no name
};

SniffResult sniff_tls(std::span<const std::uint8_t> data);
SniffResult sniff_http(std::span<const std::uint8_t> data);
// Runs the named sniffers ("tls", "http", "quic") in order over the bytes.
SniffResult sniff_with(const std::vector<std::string>& sniffers,
                       std::span<const std::uint8_t> data);

}  // namespace ovrim::engine
