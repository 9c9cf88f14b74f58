/*
 * Supplies constant inputs, builders and file helpers, inline so that several test sources can
 * include them. The constants feed the profile builders, whose results attempt_of() turns into an
 * attempt; valid_context() fills the start context from them in the same way. Builders return a
 * new object on each call, so a test can alter its copy without touching another's. The file
 * helpers move text byte for byte.
 */
#pragma once
// Inputs shared by this room's tests: a valid WireGuard profile, VLESS lease, private key and core
// start context, and one attempt of each kind built from them.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/ip_text.hpp"
#include "common/uuid.hpp"
#include "connection/config/attempt_config.hpp"
#include "connection/config/core_config.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::connection::testing {

inline constexpr std::string_view kServerPublicKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
inline constexpr std::string_view kPrivateKey = "ZWUmyPeck2rskk4ejDMquYW8p9s6ijt7dZ5/wMFUx6Y=";
inline constexpr std::string_view kRealityKey = "-__IycrLzM3Oz9DR0tPU1dbX2Nna29zd3t_g4eLj5OU=";
inline constexpr std::string_view kSecret = "ABCdef-_0123456789ghijklmnopqrstuvwxyzXYZ01";
inline constexpr std::string_view kNtAdapterName = "OvrimVPN a1b2c3d4e5f6";
inline constexpr std::string_view kUplink = "Ethernet 2";
inline constexpr std::uint16_t kControllerPort = 49152;
// The TUN name written into the golden documents in place of the random one.
inline constexpr std::string_view kGoldenInterfaceName = "OvrimVPN 0123456789ab";

// Meant for literals known to parse: value() is taken without a check.
inline common::IpAddress ip(std::string_view text) { return common::parse_ip(text).value(); }

inline pipe::Profile valid_profile() {
  pipe::Profile p;
  p.device_id = common::parse_uuid("3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b").value();
  p.revision = 7;
  p.server_public_key = std::string(kServerPublicKey);
  p.endpoint_address = "45.83.220.17";
  p.endpoint_port = 51820;
  p.ipv4_address = common::parse_ipv4("10.66.0.7").value();
  p.ipv6_address = common::parse_ipv6("fd00:6f76:1::7").value();
  // An IPv6 server first: the tunnel's DNS server is still the first IPv4 one.
  p.dns_servers = {ip("fd00:6f76:1::1"), ip("10.66.0.1")};
  p.mtu = 1380;
  // The same second as in valid_vless(), so both leases of a VLESS attempt end together.
  p.lease_expires_at = 1893456000;
  return p;
}

inline pipe::VlessProfile valid_vless() {
  pipe::VlessProfile v;
  v.server_address = "45.83.221.5";
  v.server_port = 443;
  v.server_name = "cdn.example.com";
  v.public_key = std::string(kRealityKey);
  v.short_id = "0123abcd";
  v.uuid = common::parse_uuid("6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b").value();
  v.flow = "xtls-rprx-vision";
  v.fingerprint = "chrome";
  v.lease_expires_at = 1893456000;
  return v;
}

inline AttemptConfig attempt_of(AdapterKind kind) {
  switch (kind) {
    case AdapterKind::wireGuardNt:
      return AttemptConfig::nt(valid_profile(), std::string(kNtAdapterName));
    case AdapterKind::vlessReality:
      return AttemptConfig::vless_reality(valid_profile(), valid_vless());
    // Passes `kind` on, so one branch serves the kinds that need a private key, such as
    // wireGuardGo. A kind added to the enum lands here too until it gets its own case.
    default:
      return AttemptConfig::wireguard(kind, valid_profile(), common::SecretString(kPrivateKey));
  }
}

// The routing folder of the golden documents, in this platform's form.
inline std::filesystem::path golden_routing_folder() {
#ifdef _WIN32
  // A drive letter makes an absolute path on Windows only; elsewhere this text would be one
  // relative file name.
  return std::filesystem::path(u8"C:\\ProgramData\\OvrimVPN\\routing");
#else
  return std::filesystem::path("/ovrim-root/ProgramData/OvrimVPN/routing");
#endif
}

inline CoreConfigContext valid_context() {
  CoreConfigContext c;
  c.uplink_interface = std::string(kUplink);
  c.routing_folder = golden_routing_folder();
  c.controller_secret = common::SecretString(kSecret);
  c.controller_port = kControllerPort;
  return c;
}

inline std::filesystem::path source_dir() {
  const char* dir = std::getenv("OVRIM_SOURCE_DIR");
  // getenv gives null for an unset variable; the tests must then be started from the source folder
  // for paths built on this to resolve.
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::current_path();
}

inline void write_text(const std::filesystem::path& file, std::string_view text) {
  // Binary mode keeps Windows from turning \n into \r\n, which would upset tests that count bytes.
  // trunc removes what a longer earlier text would leave behind.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

using TempDir = platform::testing::TempFolder;

inline std::string read_text(const std::filesystem::path& file) {
  // A file that cannot be opened reads as an empty string, not as an error.
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace ovrim::connection::testing
