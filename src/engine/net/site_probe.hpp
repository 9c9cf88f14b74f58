#pragma once
// One request of an on-demand site check through a named outbound of the engine: a single GET
// on a connection of that outbound to a given address (whatever the host name resolves to), with
// TLS for https, no keep-alive, no compression and no redirects followed. It gives the answer's
// status, headers and the first bytes of its body; judging them is the caller's.
//
// TLS comes through `TlsClient`, which wraps the outbound's connection and checks the server's
// certificate for the host name; without one, https probes fail.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/core/error.hpp"
#include "engine/net/outbound.hpp"

namespace ovrim::engine {

// Bounds of one probe: the answer's head, and the body bytes read.
inline constexpr std::size_t kProbeHeadLimit = 16384;
inline constexpr std::size_t kProbeBodyLimit = 65536;

struct SiteProbeTarget {
  std::string host;    // the URL's host name: the Host header and the TLS server name
  std::string target;  // path and query as the URL gives them; "/" when empty
  bool https = true;
  std::optional<std::uint16_t> port;  // the URL's explicit port
  IpAddress address;                  // where the connection goes

  std::uint16_t connect_port() const { return port ? *port : (https ? 443 : 80); }
};

struct SiteProbeReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // at most kProbeBodyLimit bytes

  // The first header of that name (any case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

using TlsClient = std::function<asio::awaitable<Outcome<ConnectionPtr>>(
    ConnectionPtr connection, const std::string& server_name)>;

// The request's bytes.
std::string site_probe_request(const SiteProbeTarget& target);

// Runs one probe through the outbound or endpoint `tag` of `outbounds`, all of it before
// `deadline`. An error for: no such outbound, a refused or failed connection, TLS, a head over
// its bound or malformed, a read error, or the deadline.
asio::awaitable<Outcome<SiteProbeReply>> probe_site(const OutboundRegistry& outbounds,
                                                    std::string_view tag,
                                                    const SiteProbeTarget& target,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    const TlsClient& tls = {});

}  // namespace ovrim::engine
