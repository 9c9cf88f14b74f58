#pragma once
// Site DNS: the candidates and the site peer ask only the tunnel's own DNS server (the engine's
// transport "vpn-dns"), never the host's resolver, and take from its answer only the addresses
// of the exact question and of its alias chain inside the answer section.

#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/core/context.hpp"
#include "engine/core/ip_prefix.hpp"
#include "engine/dns/message.hpp"

namespace ovrim::routing_core {

inline constexpr std::string_view kSiteDnsTransport = "vpn-dns";
// Addresses kept from one answer.
inline constexpr std::size_t kMaxSiteAnswerAddresses = 32;
// Passes over the answer: the question's name and at most this many alias links less one.
inline constexpr int kMaxSiteAliasPasses = 16;

// The public addresses `answer` gives for the question of `query` (nullptr: no answer came).
// A name error gives no addresses and no error.
engine::Outcome<std::vector<engine::IpAddress>> site_answer(const engine::dns::Message& query,
                                                            const engine::dns::Message* answer);

// Asks "vpn-dns" of the context's transport registry for `host` (type A or AAAA) and reads the
// answer with `site_answer`. The transport's own time limit applies; callers add their own.
asio::awaitable<engine::Outcome<std::vector<engine::IpAddress>>> site_records(engine::Context& ctx,
                                                                              std::string host,
                                                                              std::uint16_t type);

}  // namespace ovrim::routing_core
