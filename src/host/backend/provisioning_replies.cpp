/*
 * Checks the parts of a backend connection reply one at a time, without storing anything. A text
 * that cannot be read ends in the invalid-response code, while a readable value that breaks a rule
 * gets the code of the check it failed. A profile is read and checked in two separate calls, so
 * the caller must make both; a lease goes through both in one.
 */
#include "host/backend/provisioning_replies.hpp"

#include "account/api_errors.hpp"
#include "connection/config/profile_checks.hpp"
#include "host/core/host_codes.hpp"

namespace ovrim::host {
namespace {

namespace json = common::json;

constexpr std::string_view kInvalidConfiguration = "invalidConfiguration";

}  // namespace

common::Status check_reply_device(const json::Value& reply, std::uint64_t user_id,
                                  const common::Uuid& device_id) {
  // A reply without "device" goes through the same subject check as JSON null.
  static const json::Value null;
  const json::Value* member = reply.find("device");
  const json::Value& device = member != nullptr ? *member : null;
  if (auto s = account::check_response_subject(device, user_id, device_id); !s) {
    return std::move(s).error();
  }
  const json::Value* status = device.find("status");
  if (status == nullptr || !status->is_string() || status->as_string() != "active") {
    return common::make_error("device_revoked", "device status");
  }
  return {};
}

common::Result<pipe::Profile> deserialize_profile(const json::Value& value) {
  auto profile = pipe::read_profile(value);
  if (!profile) return common::make_error(kInvalidResponse, profile.error().detail);
  return profile;
}

common::Result<std::optional<pipe::VlessProfile>> read_vless_lease(const json::Value& reply,
                                                                   std::uint64_t now) {
  const json::Value* member = reply.is_object() ? reply.find("vless") : nullptr;
  if (member == nullptr || member->is_null()) return std::optional<pipe::VlessProfile>();
  auto lease = pipe::read_vless_profile(*member);
  if (!lease) return common::make_error(kInvalidResponse, lease.error().detail);
  // The checks come before the expiry test, so a lease that breaks them is an error even when it
  // has already ended.
  if (auto s = connection::validate_vless_profile(*lease); !s) return std::move(s).error();
  if (now >= lease->lease_expires_at) return std::optional<pipe::VlessProfile>();
  return std::optional<pipe::VlessProfile>(std::move(lease).value());
}

common::Status validate_issued_profile(const pipe::Profile& profile) {
  if (auto s = connection::validate_wireguard_profile(profile); !s) return s;
  const std::uint8_t first = profile.ipv4_address[0];
  if (first == 0 || first >= 224) return common::make_error(kInvalidConfiguration, "ipv4Address");
  return {};
}

}  // namespace ovrim::host
