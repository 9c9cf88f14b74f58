/*
 * Turns request bytes into a Command or an error word, and prepares a Command for dispatch. The
 * lenient envelope is checked first, so a client with another policy version gets its own word
 * even if the strict reader would refuse the body.
 */
#include "service/intake.hpp"

#include "pipe/reply.hpp"
#include "service/envelope.hpp"

namespace ovrim::service {

namespace {

bool needs_policy_version(const Envelope& e) {
  return e.operation == "start" || e.operation == "policy";
}

}  // namespace

IntakeOutcome read_request(std::string_view body) {
  const auto envelope = peek_envelope(body);
  if (!envelope) return kInvalidRequest;
  const bool traced = envelope->operation == "traced";
  if (traced && !envelope->command) return kInvalidRequest;
  // For a traced request the inner version is compared; the wrapper's own is not.
  const Envelope& gated = traced ? *envelope->command : *envelope;
  // An absent version compares unequal, so a missing or null one is answered as unsupported, not
  // as invalid.
  if (needs_policy_version(gated) && gated.routing_policy_version != pipe::kRoutingPolicyVersion) {
    return kUnsupportedRoutingPolicy;
  }
  auto command = pipe::deserialize_command(body);
  if (!command) return kInvalidRequest;
  return std::move(*command);
}

std::variant<Dispatchable, std::string_view> unwrap_traced(pipe::Command command) {
  auto* traced = std::get_if<pipe::Traced>(&command.value);
  // `traced` points into `command`, so the move is done here only when there is nothing to point
  // to.
  if (traced == nullptr) return Dispatchable{std::move(command), std::nullopt};
  if (!traced->command) return kInvalidRequest;
  const auto nested = traced->command->variant();
  if (nested != pipe::CommandVariant::kStart && nested != pipe::CommandVariant::kPolicy &&
      nested != pipe::CommandVariant::kStop) {
    return kInvalidRequest;
  }
  return Dispatchable{std::move(*traced->command), traced->trace_id};
}

std::chrono::seconds answer_limit(const IntakeOutcome& outcome) {
  const auto* command = std::get_if<pipe::Command>(&outcome);
  if (command != nullptr && command->variant() == pipe::CommandVariant::kSiteCheck) {
    return kSiteCheckLimit;
  }
  return kSessionLimit;
}

}  // namespace ovrim::service
