#pragma once
// The bookkeeping of the upload cycle on the queue store: what the collector's receipts settle,
// and how failed uploads are spaced out. The queue thread runs both; they persist with the
// identity, so a back-off survives a restart.

#include <cstdint>
#include <vector>

#include "analytics/captured_event.hpp"
#include "analytics/collector_transport.hpp"
#include "analytics/queue_store.hpp"
#include "common/uuid.hpp"

namespace ovrim::analytics {

inline constexpr std::size_t kEnvelopeBytes = 512;
inline constexpr std::size_t kBatchByteBudget = 64000;
inline constexpr std::uint32_t kMaxFailures = 8;
inline constexpr std::int64_t kMaxBackoffMs = 300000;
inline constexpr std::int64_t kPolicyRefreshMs = 60000;

// A failed upload of the identity generation `generation` at `now`: one more failure (at most 8)
// and next_retry = now + 2^failures s, varied by -20 % to +20 % through `u` (uniform in [0, 1)),
// at most 300 s, but never less than the collector's `retry_after_ms`. Saved outside any
// transaction; a failed save is ignored. Nothing happens for another generation.
void record_failure(QueueStore& store, const common::Uuid& generation, std::int64_t now,
                    std::uint64_t retry_after_ms, double u);

struct ReceiptOutcome {
  bool refused = false;        // the reply did not match the batch, or storing failed
  std::uint64_t deleted = 0;   // settled events deleted
  std::uint64_t rejected = 0;  // of them, those the collector rejected
};

// Applies one reply's receipts to the batch it answers. A reply for another identity generation
// (or a disabled identity) changes nothing; a reply that does not match the batch changes nothing
// but is refused, and the caller records it as a failure.
ReceiptOutcome apply_receipts(QueueStore& store, const std::vector<CapturedEvent>& batch,
                              const common::Uuid& generation, const std::vector<Receipt>& receipts,
                              std::int64_t now);

}  // namespace ovrim::analytics
