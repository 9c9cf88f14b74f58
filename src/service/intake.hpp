#pragma once
// What a pipe session makes of a request whose frame is complete and whose caller passed the
// check: the Envelope gates, then the strict Command reader; and, for a Command, what goes to the
// dispatcher and under which time limit.

#include <chrono>
#include <optional>
#include <string_view>
#include <variant>

#include "common/uuid.hpp"
#include "pipe/command.hpp"

namespace ovrim::service {

inline constexpr std::string_view kInvalidRequest = "invalid_request";
inline constexpr std::string_view kUnsupportedRoutingPolicy = "unsupportedRoutingPolicy";

// A request's time limits, counted from the session's start.
inline constexpr std::chrono::seconds kSessionLimit{4};
inline constexpr std::chrono::seconds kSiteCheckLimit{14};

// A Command to handle, or the error word to answer with.
using IntakeOutcome = std::variant<pipe::Command, std::string_view>;

IntakeOutcome read_request(std::string_view body);

// A command ready for the dispatcher, with the trace it is handled under ("traced" unwrapped).
struct Dispatchable {
  pipe::Command command;
  std::optional<common::Uuid> trace;
};

// Unwraps "traced" (only "start", "policy" and "stop" may travel in it); the error word
// "invalid_request" otherwise.
std::variant<Dispatchable, std::string_view> unwrap_traced(pipe::Command command);

// 14 s for "siteCheck", 4 s for every other command (a traced one included) and an error word.
std::chrono::seconds answer_limit(const IntakeOutcome& outcome);

}  // namespace ovrim::service
