#pragma once
// The closed, ordered name sets of the analytics event fields. Inside the process a member is its
// position in its set; outside it only ever appears as its name. An optional field's absent state
// is the position one past the set's last member.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ovrim::analytics {

// Every enumerated field of the event record, in record order.
enum class Field : std::uint8_t {
  project,
  environment,
  component,
  platform,
  release_channel,
  sdk_version,
  event_name,
  action_id,
  screen_id,
  route_id,
  trigger,
  stage,
  outcome,
  failure_category,
  target_platform,
  target_architecture,
  source,
  placement,
  plan,
  landing_route_id,
  browser_os,
  control_state,
  onboarding_step,
};
inline constexpr std::size_t kFieldCount = 23;

using Member = std::uint8_t;

// The members of a field's set, in their fixed order.
std::span<const std::string_view> members(Field field);
// The set's size, which is also the absent state of an optional field.
inline Member absent(Field field) { return static_cast<Member>(members(field).size()); }
// The member named exactly `name` (case-sensitive, no trimming), or none.
std::optional<Member> member_of(Field field, std::string_view name);
// The name of a member; an out-of-range position has no name (empty text).
std::string_view name_of(Field field, Member member);

// Positions the client itself produces, named for readability.
namespace event_names {
inline constexpr Member page_viewed = 0, screen_viewed = 1, session_started = 2,
                        control_activated = 3, action_started = 4, action_accepted = 5,
                        action_completed = 6, release_observed = 7;
}
namespace channels {
inline constexpr Member stable = 0, beta = 1, development = 2, unknown = 3;
}

// The keys the operation journal builds: a stage's name in quotes; an outcome's name in quotes, or
// the JSON literal null for an absent outcome.
std::string_view stage_key(Member stage);  // the quoted name, from a static table
std::string_view outcome_key(Member outcome);

}  // namespace ovrim::analytics
