/*
 * Turns the text of a configuration change into a UapiSet, without touching a device. Each line is
 * key=value: lines before the first public_key set device fields, and each public_key opens a peer
 * that the lines after it fill. Small helpers check numbers, endpoints and keys. The first bad
 * line ends the parse with an error, so the caller gets a complete set or none.
 */
#include "engine/wireguard/uapi.hpp"

#include <charconv>
#include <string>

#include "common/hex.hpp"

namespace ovrim::engine::wireguard {

namespace {

template <class T>
bool parse_number(std::string_view s, T& out) {
  // Ten digits are enough for the largest 32-bit value, 4294967295.
  if (s.empty() || s.size() > 10) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // A value too large for T fails here: 65536 is refused for a 16-bit port.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::optional<Endpoint> parse_endpoint(std::string_view s) {
  std::string_view host;
  std::string_view port;
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find(']');
    // The closing bracket must be followed by a colon. In "[::1]:80" it is at index 4, so the host
    // is the 3 characters from index 1 and the port starts at index 6.
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
      return std::nullopt;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    if (!common::parse_ipv6(host)) return std::nullopt;
  } else {
    const auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    // Requiring IPv4 here refuses an IPv6 address without brackets: "::1:80" splits at its last
    // colon into "::1" and "80", and "::1" is not IPv4.
    if (!common::parse_ipv4(host)) return std::nullopt;
  }
  const auto address = common::parse_ip(host);
  std::uint16_t p = 0;
  if (!address || !parse_number(port, p)) return std::nullopt;
  return Endpoint{*address, p};
}

Error bad(std::string_view key) {
  // Names the key but leaves out the value, which may be a private or preshared key.
  return Error::message("invalid value for configuration key " + std::string(key));
}

}  // namespace

bool parse_hex_key(std::string_view text, std::span<std::uint8_t> out) {
  // The length must match exactly: a 32-byte key takes 64 digits, with no spaces or prefix.
  if (text.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = common::hex_digit_value(text[2 * i]);
    const int lo = common::hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // Clears the bytes already decoded, so that a refused key leaves no part of itself in the
      // output.
      common::secure_wipe(out.data(), out.size());
      return false;
    }
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

Outcome<UapiSet> parse_uapi_set(std::string_view text) {
  UapiSet set;
  UapiPeer* peer = nullptr;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto end = text.find('\n', pos);
    // The last line needs its line feed too, so text cut off in the middle of a line is refused.
    if (end == std::string_view::npos)
      return Error::message("configuration line without line feed");
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // Whatever follows the blank line is not read.
    if (line.empty()) break;  // the end of the operation
    // Splits at the first equals sign, so a value may contain more of them; an empty key is
    // refused.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0)
      return Error::message("configuration line without key");
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);

    if (key == "public_key") {
      set.peers.emplace_back();
      // Taken afresh for each peer, because growing the vector can move the earlier ones.
      peer = &set.peers.back();
      if (!parse_hex_key(value, peer->public_key)) return bad(key);
      continue;
    }
    // No peer is open yet, so only device keys are known. After the first public_key a key such as
    // listen_port is refused as an unknown peer key.
    if (peer == nullptr) {
      if (key == "private_key") {
        PrivateKey k;
        if (!parse_hex_key(value, k.span())) return bad(key);
        set.private_key = k;
      } else if (key == "listen_port") {
        std::uint16_t port = 0;
        if (!parse_number(value, port)) return bad(key);
        set.listen_port = port;
      } else if (key == "fwmark") {
        std::uint32_t mark = 0;
        if (!parse_number(value, mark)) return bad(key);
        set.fwmark = mark;
      } else if (key == "replace_peers") {
        // Flags can only be switched on: leaving the line out means no, and "false" is an error.
        if (value != "true") return bad(key);
        set.replace_peers = true;
      } else {
        return Error::message("unknown device configuration key " + std::string(key));
      }
      continue;
    }
    if (key == "remove") {
      if (value != "true") return bad(key);
      peer->remove = true;
    } else if (key == "update_only") {
      if (value != "true") return bad(key);
      peer->update_only = true;
    } else if (key == "preshared_key") {
      Secret<32> psk;
      if (!parse_hex_key(value, psk.span())) return bad(key);
      peer->preshared_key = psk;
    } else if (key == "endpoint") {
      auto ep = parse_endpoint(value);
      if (!ep) return bad(key);
      peer->endpoint = *ep;
    } else if (key == "persistent_keepalive_interval") {
      std::uint16_t seconds = 0;
      if (!parse_number(value, seconds)) return bad(key);
      // A repeated key overwrites the earlier value, here as for the other single-value fields.
      peer->persistent_keepalive = seconds;
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return bad(key);
      peer->replace_allowed_ips = true;
    } else if (key == "allowed_ip") {
      auto prefix = IpPrefix::parse(value);
      if (!prefix) return bad(key);
      // Adds to the list, so a peer can have several of these lines.
      peer->allowed_ips.push_back(*prefix);
    } else if (key == "protocol_version") {
      // Checked but not stored; a peer without this line is accepted as well.
      if (value != "1") return bad(key);
    } else {
      return Error::message("unknown peer configuration key " + std::string(key));
    }
  }
  return set;
}

}  // namespace ovrim::engine::wireguard
