#pragma once
// The routing core's traffic totals as the status poll reads them from its controller.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "service/connection_engine.hpp"

namespace ovrim::service {

struct TrafficTotals {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;

  friend bool operator==(const TrafficTotals&, const TrafficTotals&) = default;
};

inline constexpr std::string_view kTotalsPath = "/traffic/totals";
inline constexpr std::string_view kConnectionsPath = "/connections";
// Longest answer body read from each.
inline constexpr std::uint64_t kTotalsBodyLimit = 4096;
inline constexpr std::uint64_t kConnectionsBodyLimit = 4194304;

// The members uploadTotal and downloadTotal (unsigned 64-bit integers) of a JSON object; other
// members are ignored. "invalid_json" for anything else.
common::Result<TrafficTotals> read_traffic_totals(std::string_view body);

// Asks the controller for the totals: "/traffic/totals", or "/connections" once that session's
// controller answered 404 there (a 404 marks it and asks "/connections" at once). Only a 200
// answer within its body limit that reads as totals counts; any other outcome gives nothing.
// Blocking.
std::optional<TrafficTotals> fetch_traffic_totals(const ControllerAccess& access);

}  // namespace ovrim::service
