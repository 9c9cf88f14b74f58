/*
 * Encodes VLESS request headers and strips the response header from the front of a stream.
 * encode_request writes the fields in wire order and leaves the address to append, one template
 * serving both plain and wiping buffers. ResponseReader keeps its stage between calls, so the
 * header may be split at any byte, and whatever follows it stays with the caller.
 */
#include "engine/vless/header.hpp"

namespace ovrim::engine::vless {

namespace {

constexpr std::uint8_t kAddressIpv4 = 1;
constexpr std::uint8_t kAddressDomain = 2;
constexpr std::uint8_t kAddressIpv6 = 3;
// The flow add-on is protobuf field 1, a length-delimited string.
constexpr std::uint8_t kFlowField = 0x0a;

template <class Out>
Status append(Out& out, const Destination& d) {
  // Checked before anything is written, so a refused destination leaves `out` as it was. 255 is
  // also the most the one-byte length can hold.
  if (!d.is_ip() && (d.fqdn.empty() || d.fqdn.size() > kMaxDomainLength)) {
    return Error::message("vless: the destination name is empty or longer than 255 bytes");
  }
  // High byte first: port 443 is 0x01bb and goes out as 01 bb.
  out.push_back(static_cast<std::uint8_t>(d.port >> 8));
  out.push_back(static_cast<std::uint8_t>(d.port));
  if (d.is_ip()) {
    const auto octets = d.ip->octets();
    out.push_back(octets.size() == 4 ? kAddressIpv4 : kAddressIpv6);
    out.insert(out.end(), octets.begin(), octets.end());
  } else {
    out.push_back(kAddressDomain);
    out.push_back(static_cast<std::uint8_t>(d.fqdn.size()));
    out.insert(out.end(), d.fqdn.begin(), d.fqdn.end());
  }
  return {};
}

}  // namespace

Status append_address(std::vector<std::uint8_t>& out, const Destination& destination) {
  return append(out, destination);
}

Status append_address(common::SecretBytes& out, const Destination& destination) {
  return append(out, destination);
}

Outcome<common::SecretBytes> encode_request(const common::Uuid& user, Command command,
                                            const Destination& destination, std::string_view flow) {
  // The add-ons must fit their one-byte length with the field's own two bytes.
  if (flow.size() > 127) return Error::message("vless: the flow name is too long");
  common::SecretBytes out;
  out.push_back(kVersion);
  out.insert(out.end(), user.bytes.begin(), user.bytes.end());
  if (flow.empty()) {
    out.push_back(0);
  } else {
    // A 16-character flow gives 18 here, then the field tag, then 16. Keeping the flow below 128
    // bytes lets its protobuf length fit in a single varint byte.
    out.push_back(static_cast<std::uint8_t>(2 + flow.size()));
    out.push_back(kFlowField);
    out.push_back(static_cast<std::uint8_t>(flow.size()));
    out.insert(out.end(), flow.begin(), flow.end());
  }
  out.push_back(static_cast<std::uint8_t>(command));
  if (command != Command::kMux) {
    if (Status st = append_address(out, destination); !st) return st.error();
  }
  return out;
}

Outcome<std::size_t> ResponseReader::consume(std::span<const std::uint8_t> in) {
  std::size_t used = 0;
  // Once the stage is kDone nothing more is taken, so further calls return 0; empty input also
  // returns 0 and changes no state.
  while (stage_ != Stage::kDone && used < in.size()) {
    switch (stage_) {
      case Stage::kVersion:
        if (in[used++] != kVersion) {
          return Error::message("vless: the server answered with another protocol version");
        }
        stage_ = Stage::kAddonLength;
        break;
      case Stage::kAddonLength:
        addons_left_ = in[used++];
        // A zero length has to finish here: kAddons is entered only when another byte is
        // available, so a header ending at this point would never be reported as done.
        stage_ = addons_left_ == 0 ? Stage::kDone : Stage::kAddons;
        break;
      case Stage::kAddons: {
        // Takes no more than was announced or has arrived: with 2 bytes announced and 1 present,
        // addons_left_ stays at 1 for the next call.
        const std::size_t n = std::min(addons_left_, in.size() - used);
        used += n;
        addons_left_ -= n;
        if (addons_left_ == 0) stage_ = Stage::kDone;
        break;
      }
      case Stage::kDone:
        break;
    }
  }
  return used;
}

}  // namespace ovrim::engine::vless
