#pragma once
// The two-query race behind the tunnel probes: two differently named questions go to the tunnel's
// resolver at once, and one answer is enough.

#include <asio/awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "connection/journal/service_event.hpp"

namespace ovrim::connection {

// The end of one exchange with the resolver and what was observed on the way; the observations
// become journal records only when the caller asks for them.
struct QueryOutcome {
  common::Status result;
  std::vector<journal::ServiceEvent> observations;
};

// One exchange (1 attempt, 1.5 s) for the name; the caller binds the server and port.
using ProbeQuery = std::function<asio::awaitable<QueryOutcome>(std::string name)>;
// Takes the records of a failed race, in order.
using ObservationSink = std::function<void(std::vector<journal::ServiceEvent>)>;

// Runs both exchanges at once, started in a random order. The first success ends the race and
// drops the other exchange; when the first to finish failed, the other is awaited. When both
// failed: with `record` set, the observations of the first to finish and then of the other go to
// `sink`; the result is the second one's code word.
asio::awaitable<common::Status> race_probe_queries(const ProbeQuery& exchange,
                                                   std::string first_name, std::string second_name,
                                                   bool record, const ObservationSink& sink);

}  // namespace ovrim::connection
