/*
 * Checks how a record takes its time from the clock and its trace and back end from the guards
 * open on the calling thread, and how the allowlists treat near misses. The scope tests open a
 * guard, build a record and read its fields, relying on nested guards being undone in reverse
 * order. The word tests run tables that pair an input with the text the record must carry.
 */
#include "connection/journal/service_event.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "connection/journal/journal_test_support.hpp"

namespace ovrim::connection::journal {
namespace {

using testing::clock_at;
using testing::uuid_of;

TEST(NewServiceEvent, StampsWallClockMillisecondsRoundedDown) {
  auto clock = clock_at(0);
  // The input is 1,709,294,400,123.999 ms, so truncation ends in 123 where rounding to nearest
  // would end in 124.
  clock.set_system(common::Clock::SystemTime{} + std::chrono::microseconds(1'709'294'400'123'999));
  EXPECT_EQ(new_service_event(ServiceEventKind::heartbeat, clock).timestampMs, 1'709'294'400'123u);
  clock.set_system(common::Clock::SystemTime{} - std::chrono::milliseconds(5));
  EXPECT_EQ(new_service_event(ServiceEventKind::heartbeat, clock).timestampMs, 0u)
      << "a clock before 1970 reads as 0";
}

TEST(NewServiceEvent, OutsideAnyScopeEverythingButTimeAndKindIsEmpty) {
  const auto clock = clock_at(testing::kNowMs);
  const auto r = new_service_event(ServiceEventKind::stateChanged, clock);
  EXPECT_EQ(r.schemaVersion, 1);
  EXPECT_EQ(r.event, ServiceEventKind::stateChanged);
  // Each optional is tested for presence, not content, so even a `value` of 0 would count as set
  // and fail here.
  EXPECT_FALSE(r.traceId || r.operationId || r.backend || r.backendAttempt || r.action || r.code ||
               r.value || r.stage || r.phase || r.outcome);
}

TEST(NewServiceEvent, TraceInScopeStampsTraceAndOperation) {
  const auto clock = clock_at(testing::kNowMs);
  const auto outer = uuid_of("0f8fad5b-d9cb-469f-a165-70867728950e");
  const auto inner = uuid_of("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  {
    TraceScope scope(outer);
    auto r = new_service_event(ServiceEventKind::operationStarted, clock);
    EXPECT_EQ(r.traceId, outer);
    EXPECT_EQ(r.operationId, outer);
    {
      TraceScope nested(inner);
      EXPECT_EQ(new_service_event(ServiceEventKind::operationStarted, clock).traceId, inner);
      // An empty scope hides the trace around it instead of leaving it in force. At the closing
      // brace `cleared` ends first and restores `inner`, then `nested` restores `outer`.
      TraceScope cleared(std::nullopt);
      EXPECT_FALSE(new_service_event(ServiceEventKind::operationStarted, clock).traceId);
    }
    EXPECT_EQ(current_trace(), outer) << "leaving a scope restores the outer trace";
    // Another thread does not see this thread's trace.
    std::optional<common::Uuid> seen = outer;
    // `seen` starts as `outer`, so the check below passes only if the thread stored an empty
    // trace; the join orders that write before the read.
    std::thread([&] {
      seen = new_service_event(ServiceEventKind::heartbeat, clock).traceId;
    }).join();
    EXPECT_FALSE(seen);
  }
  EXPECT_FALSE(current_trace());
}

TEST(NewServiceEvent, BackendInScopeIsNormalisedExactly) {
  const auto clock = clock_at(testing::kNowMs);
  struct Case {
    const char* name;
    const char* written;
  };
  const Case cases[] = {
      {"wireguard-nt", "wireguard-nt"},
      {"vless-reality", "vless-reality"},
      {"wireguard-engine", "wireguard-engine"},
      {"wireguard-legacy", "wireguard-legacy"},
      {"WireGuard-NT", "unknown"},
      {"wireguard-nt ", "unknown"},
      {"", "unknown"},
  };
  for (const auto& c : cases) {
    // The guard ends with each pass of the loop, so the cases do not nest.
    BackendScope scope(BackendContext{c.name, 3});
    const auto r = new_service_event(ServiceEventKind::backendAttempt, clock);
    EXPECT_EQ(r.backend, c.written) << c.name;
    EXPECT_EQ(r.backendAttempt, 3) << c.name;
  }
  // With no name, attempt 2 is dropped as well, because a record carries both fields or neither.
  BackendScope unnamed(BackendContext{std::nullopt, 2});
  const auto r = new_service_event(ServiceEventKind::backendAttempt, clock);
  EXPECT_FALSE(r.backend || r.backendAttempt) << "a context without a name tags nothing";
}

TEST(TagEventBackend, ReplacesOrClearsTheBackEnd) {
  ServiceEvent r;
  r = tag_event_backend(r, BackendContext{"vless-reality", 7});
  EXPECT_EQ(r.backend, "vless-reality");
  EXPECT_EQ(r.backendAttempt, 7);
  // A name in the wrong case still replaces the old tag: the attempt goes from 7 to 1 and the name
  // becomes "unknown".
  r = tag_event_backend(r, BackendContext{"Vless-Reality", 1});
  EXPECT_EQ(r.backend, "unknown");
  EXPECT_EQ(r.backendAttempt, 1);
  r = tag_event_backend(r, std::nullopt);
  EXPECT_FALSE(r.backend || r.backendAttempt);
}

TEST(EventWords, AllowlistsAreExactAndCaseSensitive) {
  enum class Field { kStage, kOutcome, kPhase };
  struct Case {
    Field field;
    const char* text;
    const char* written;
  };
  const Case cases[] = {
      {Field::kStage, "tunRoutes", "tunRoutes"},
      {Field::kStage, "TunRoutes", "unknown"},
      {Field::kStage, "coreEvidenceEnd", "coreEvidenceEnd"},
      {Field::kStage, "backendStart", "backendStart"},
      {Field::kStage, "C:\\Windows\\System32", "unknown"},
      {Field::kOutcome, "wrongID", "wrongID"},
      {Field::kOutcome, "wrongId", "unknown"},
      {Field::kOutcome, "acceptedByOS", "acceptedByOS"},
      {Field::kPhase, "connecting", "connecting"},
      {Field::kPhase, "confirmed", "confirmed"},
      {Field::kPhase, "Connected", "unknown"},
      {Field::kPhase, "idle", "unknown"},
  };
  for (const auto& c : cases) {
    std::string written;
    switch (c.field) {
      case Field::kStage:
        written = stage_name(c.text);
        break;
      case Field::kOutcome:
        // The dereference holds for rejected words too, because the setter fills the field with
        // "unknown" instead of leaving it empty.
        written = *set_event_outcome(ServiceEvent{}, c.text).outcome;
        break;
      case Field::kPhase:
        written = *set_event_phase(ServiceEvent{}, c.text).phase;
        break;
    }
    EXPECT_EQ(written, c.written) << c.text;
  }
}

}  // namespace
}  // namespace ovrim::connection::journal
