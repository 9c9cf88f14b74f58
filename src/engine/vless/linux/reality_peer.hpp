/*
 * Starts the REALITY test server as a child process with a newly generated key and fills in
 * outbound options that match it. User, short id and key pair come from the same values on both
 * sides, so a client built from the options can be accepted. Construction blocks until the server
 * prints its port or the wait runs out.
 */
#pragma once
// The independent REALITY test server as a child process with a fresh key, and the VLESS
// outbound's settings for it as the service writes them for a REALITY lease.

#include <cstdlib>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "engine/core/options.hpp"
#include "engine/reality/linux/test_server.hpp"
#include "engine/tls13/linux/openssl_server.hpp"
#include "engine/wireguard/crypto.hpp"

namespace ovrim::engine::vless::test {

inline constexpr const char* kRealityUser = "9d3a1f52-6b7c-4e8d-9f01-23456789abcd";

// The key is joined to its option with "=" because base64url text may begin with "-", which an
// argument parser could take for another option. The arguments in `extra` come last.
inline std::vector<std::string> reality_server_arguments(const wireguard::PrivateKey& key,
                                                         const std::string& short_id,
                                                         const std::vector<std::string>& extra) {
  std::vector<std::string> argv{"/usr/bin/python3",
                                reality::test::server_script(),
                                "--private-key=" + common::base64url_encode_nopad(key.view()),
                                "--short-id",
                                short_id,
                                "--uuid",
                                kRealityUser};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

struct RealityPeer {
  // `extra` are further arguments of the server ("--sink").
  explicit RealityPeer(const std::string& short_id, const std::vector<std::string>& extra = {})
      : key(wireguard::generate_private_key()),
        server(reality_server_arguments(key, short_id, extra)) {
    // line_after waits up to 20 seconds by default; without the line it returns an empty string,
    // and the port becomes 0.
    const int port = std::atoi(server.line_after("LISTENING ").c_str());
    options.server = "127.0.0.1";
    options.server_port = static_cast<std::uint16_t>(port);
    options.uuid = kRealityUser;
    options.flow = "xtls-rprx-vision";
    options.packet_encoding = "xudp";
    options.tls_enabled = true;
    options.server_name = "camouflage.example";
    options.utls_enabled = true;
    options.utls_fingerprint = "chrome";
    options.reality_enabled = true;
    // The client gets only the public half, derived from the private key the server was started
    // with.
    options.reality_public_key = common::base64url_encode_nopad(wireguard::public_key_of(key));
    options.reality_short_id = short_id;
  }
  // Has to stay declared before `server`: members are initialised in declaration order, and the
  // server's arguments are built from the key.
  wireguard::PrivateKey key;
  tls13::test::ChildProcess server;
  VlessOutboundOptions options;
};

}  // namespace ovrim::engine::vless::test
