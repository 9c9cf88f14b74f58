#pragma once
// Evidence that a started tunnel carries traffic: the DNS exchange the service sends into the
// tunnel, and the routing core's own "diag" lines read after "ready".

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/ip_text.hpp"
#include "common/uuid.hpp"
#include "connection/journal/service_event.hpp"

namespace ovrim::connection {

inline constexpr std::size_t kProbeReplyBuffer = 4096;
inline constexpr std::size_t kMaxEvidencePiece = 96;
inline constexpr std::size_t kMaxEvidenceRecords = 256;
inline constexpr std::string_view kDnsUnavailable = "dnsUnavailable";

struct ProbeExchange {
  std::optional<std::string> error;          // "dnsUnavailable" or none
  std::vector<journal::ServiceEvent> steps;  // not submitted: the caller tags and submits them
};

// One question for `name` (no final dot) to the resolver, up to `attempts` times (0 and 1 both
// mean once), each waiting `timeout` for a no-such-name answer. The records carry
// `operation_id` and the back-end attempt in scope on the calling thread.
asio::awaitable<ProbeExchange> exchange_dns_probe(
    std::chrono::milliseconds timeout, common::IpAddress resolver, std::uint16_t port,
    std::string name, common::Uuid operation_id, unsigned attempts,
    const common::Clock& clock = common::SystemClock::instance());

// The question's bytes for `name` with the identifier `id`.
std::vector<std::uint8_t> dns_question(std::uint16_t id, std::string_view name);

// The outcome word of one reply to the question `id`: "shortReply", "wrongID", "notResponse",
// "succeeded" (no such name) or "unexpectedRcode".
std::string_view judge_dns_reply(std::uint16_t id, const std::uint8_t* reply, std::size_t size);

}  // namespace ovrim::connection
