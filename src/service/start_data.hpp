#pragma once
// What an accepted "start" hands to its connect task. The task owns it and wipes the private key
// and the VLESS texts before they are freed, however the task ends.

#include <optional>
#include <string>

#include "common/wipe.hpp"
#include "pipe/records.hpp"

namespace ovrim::service {

struct StartData {
  pipe::Profile profile;
  common::SecretString private_key;
  pipe::RoutingPolicy policy;
  std::optional<pipe::VlessProfile> vless;
  std::string protocol_mode;

  StartData() = default;
  StartData(const StartData&) = delete;
  StartData& operator=(const StartData&) = delete;
  ~StartData();
};

// Zeroes the text over its length, empties it, then zeroes its whole allocated capacity.
void wipe_text(std::string& text) noexcept;

// Wipes every text of the profile as above and zeroes its other fields.
void wipe_vless_profile(pipe::VlessProfile& vless) noexcept;

// Wipes the private key and every VLESS text, zeroes the VLESS profile's other fields and drops
// it. Safe to call more than once.
void wipe_start_request(StartData& start) noexcept;

}  // namespace ovrim::service
