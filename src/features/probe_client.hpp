#pragma once
// The HTTP client of the connectivity probes: always direct (no proxy of any kind), never
// following redirects, HTTPS only, bound to one address family, with short connect and request
// limits, optionally HTTP/1.1 only and optionally reaching one host name at a fixed address. A
// failure comes back as the chain of causes the client saw, for the probes to classify.
//
// Linux: libcurl. Windows: WinHTTP, which can neither restrict the family nor pin a name to an
// address: there the family is the system's choice, and a pinned name is reached through its
// address itself (in the URL), so the server's certificate is checked against that address.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ovrim::features {

inline constexpr std::chrono::milliseconds kProbeConnectTimeout{2000};
inline constexpr std::chrono::milliseconds kProbeRequestTimeout{2500};

enum class ProbeFamily { kV4, kV6 };

// One host name and port reached at a fixed address (IPv6 without brackets) instead of a lookup.
struct PinnedResolution {
  std::string host;
  std::uint16_t port = 443;
  std::string address;
};

struct ProbeClientOptions {
  ProbeFamily family = ProbeFamily::kV4;
  bool http1_only = false;
  std::optional<PinnedResolution> pinned;
  // Tests only: a PEM file of the authority to trust (Linux).
  std::string trust_anchor_file;
  // Set to end a request under way early.
  std::shared_ptr<std::atomic<bool>> stop;
};

// The operating system's input/output errors the classification knows.
enum class IoErrorKind {
  kPermissionDenied,
  kConnectionRefused,
  kConnectionReset,
  kConnectionAborted,
  kHostUnreachable,
  kNetworkUnreachable,
  kAddrNotAvailable,
  kTimedOut,
  kUnexpectedEof,
};

// One cause of a failure: an operating-system error, or a text of the library (never shown).
struct ProbeCause {
  std::optional<IoErrorKind> io;
  std::string text;
};

enum class ProbeStage { kConnect, kBody, kOther };

struct ProbeFailure {
  // A time-out anywhere in the chain: the client's own limits or the system's.
  bool timed_out = false;
  ProbeStage stage = ProbeStage::kOther;
  std::vector<ProbeCause> causes;  // outermost first
};

// What one request gave: the status once a head arrived, the body bytes kept (at most the cap;
// the request ends as soon as the cap is reached), and a failure of sending (no status) or of
// reading the body (with a status).
struct ProbeExchange {
  std::optional<int> status;
  std::string body;
  std::optional<ProbeFailure> failure;
};

class ProbeClient {
 public:
  virtual ~ProbeClient() = default;
  // `method` is "GET" or "HEAD"; a HEAD reads no body.
  virtual ProbeExchange request(std::string_view method, const std::string& url,
                                std::size_t body_cap) = 0;
};

// Failure: "clientInitFailed".
common::Result<std::unique_ptr<ProbeClient>> build_probe_client(const ProbeClientOptions& options);

// The operating system's lookup of a host name with port 443: how many addresses of each family
// it returned; a failure when the lookup failed.
struct AddressCounts {
  std::uint64_t ipv4 = 0;
  std::uint64_t ipv6 = 0;
};
common::Result<AddressCounts> resolve_host(const std::string& host);

}  // namespace ovrim::features
