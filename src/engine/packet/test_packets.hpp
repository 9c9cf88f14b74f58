#pragma once
// TCP segments for tests, built by hand with correct checksums (the pseudo-header's included).

#include <algorithm>
#include <vector>

#include "engine/packet/flow_packet.hpp"
#include "engine/packet/ip_packet.hpp"

namespace ovrim::engine::packet::test {

inline std::vector<std::uint8_t> tcp_segment(const SocketAddress& from, const SocketAddress& to,
                                             std::uint8_t flags, std::size_t data_bytes = 0) {
  const bool v4 = from.ip.family == IpFamily::kV4;
  const std::size_t ip = v4 ? kIpv4HeaderBytes : kIpv6HeaderBytes;
  const std::size_t segment = 20 + data_bytes;
  std::vector<std::uint8_t> p(ip + segment, 0);
  const auto put16 = [](std::uint8_t* at, std::size_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 8);
    at[1] = static_cast<std::uint8_t>(v);
  };
  if (v4) {
    p[0] = 0x45;
    put16(&p[2], p.size());
    p[8] = 64;
    p[9] = kProtocolTcp;
    std::copy_n(from.ip.bytes.begin(), 4, p.begin() + 12);
    std::copy_n(to.ip.bytes.begin(), 4, p.begin() + 16);
    put16(&p[10], checksum_fold(checksum_add(0, {p.data(), ip})));
  } else {
    p[0] = 0x60;
    put16(&p[4], segment);
    p[6] = kProtocolTcp;
    p[7] = 64;
    std::copy_n(from.ip.bytes.begin(), 16, p.begin() + 8);
    std::copy_n(to.ip.bytes.begin(), 16, p.begin() + 24);
  }
  std::uint8_t* t = p.data() + ip;
  put16(t, from.port);
  put16(t + 2, to.port);
  t[12] = 5 << 4;
  t[13] = flags;
  for (std::size_t i = 0; i < data_bytes; ++i) t[20 + i] = static_cast<std::uint8_t>(i * 7);
  std::uint32_t sum = checksum_add(0, from.ip.octets());
  sum = checksum_add(sum, to.ip.octets());
  sum += kProtocolTcp + static_cast<std::uint32_t>(segment);
  put16(t + 16, checksum_fold(checksum_add(sum, {t, segment})));
  return p;
}

}  // namespace ovrim::engine::packet::test
