#pragma once
// The VLESS request and response headers. A request names the protocol version, the user's UUID,
// add-ons (the flow), the command and the destination; the response echoes the version and may
// carry add-ons of its own, which this client skips.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/uuid.hpp"
#include "common/wipe.hpp"
#include "engine/core/error.hpp"
#include "engine/core/metadata.hpp"

namespace ovrim::engine::vless {

inline constexpr std::uint8_t kVersion = 0;
inline constexpr std::size_t kMaxDomainLength = 255;

enum class Command : std::uint8_t { kTcp = 1, kUdp = 2, kMux = 3 };

// Port, address type and address as VLESS and its multiplexed frames write them. A domain name
// longer than 255 bytes or empty is refused.
Status append_address(std::vector<std::uint8_t>& out, const Destination& destination);
Status append_address(common::SecretBytes& out, const Destination& destination);

// The request header. Mux requests carry no address.
Outcome<common::SecretBytes> encode_request(const common::Uuid& user, Command command,
                                            const Destination& destination, std::string_view flow);

// Reads the response header from the front of a stream, in as many pieces as it arrives.
class ResponseReader {
 public:
  // Consumes header bytes from `in` and returns how many it took; the rest is data. A wrong
  // version fails.
  Outcome<std::size_t> consume(std::span<const std::uint8_t> in);
  bool done() const { return stage_ == Stage::kDone; }

 private:
  enum class Stage { kVersion, kAddonLength, kAddons, kDone };
  Stage stage_ = Stage::kVersion;
  std::size_t addons_left_ = 0;
};

}  // namespace ovrim::engine::vless
