#include "host/backend/provisioning_replies.hpp"

#include "connection/config/profile_checks.hpp"

namespace ovrim::host {
namespace {

namespace json = common::json;

constexpr std::string_view kInvalidResponse = "invalid_response";
constexpr std::string_view kInvalidConfiguration = "invalidConfiguration";

}  // namespace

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
