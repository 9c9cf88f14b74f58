#pragma once
// "siteCheck": asks the routing core whether a site would be routed directly under the current
// country routing, and passes its finding back unchanged in a copy of the status record. Only the
// owner of a running connection with country routing on may ask; the question goes to the core's
// controller on loopback.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "service/connection_tasks.hpp"
#include "service/dispatcher.hpp"

namespace ovrim::service {

// The whole exchange with the controller, inside the session's 14 s.
inline constexpr std::chrono::seconds kSiteCheckExchangeLimit{12};
// Longest finding read; a longer one is refused while it is being read.
inline constexpr std::uint64_t kMaxSiteFindingBytes = 8192;

// The body of "/sites/check": {"readyOnly":<bool>,"url":<text>}, compact, in that order.
std::string site_check_body(std::string_view url, bool ready_only);

// The checks before the exchange (owner, active session, connected, country routing; a running
// engine session; the generation unchanged; the site), the exchange, and the checks again after
// it (generation, owner, active session, country routing). Gives the status record as stored with
// the finding as siteFinding, or a code word.
asio::awaitable<DispatchResult> handle_site_check(Requester requester,
                                                  std::shared_ptr<ServiceState> state,
                                                  Context context, std::string url,
                                                  bool ready_only);

// Puts the handlers of "siteCheck", "diagnostics" and "diagnosticsPage" into `table`.
void install_site_and_journal_handlers(HandlerTable& table, Context context);

}  // namespace ovrim::service
