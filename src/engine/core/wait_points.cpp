/*
 * Keeps two mutex-guarded tables: a depth for each wait point, and the faults to inject by stage
 * name or wait point. Counting depths instead of setting flags lets scopes on one point overlap,
 * so it stays active until the last of them leaves.
 */
#include "engine/core/wait_points.hpp"

namespace ovrim::engine {

void WaitMarkers::enter(WaitPoint p) {
  std::lock_guard lock(mutex_);
  ++depth_[static_cast<std::size_t>(p)];
}

void WaitMarkers::leave(WaitPoint p) {
  std::lock_guard lock(mutex_);
  auto& d = depth_[static_cast<std::size_t>(p)];
  // A leave without an enter stays at 0; a negative depth would hide the next enter.
  if (d > 0) --d;
}

std::vector<WaitPoint> WaitMarkers::active() const {
  std::lock_guard lock(mutex_);
  std::vector<WaitPoint> out;
  for (std::size_t i = 0; i < kWaitPointCount; ++i) {
    if (depth_[i] > 0) out.push_back(static_cast<WaitPoint>(i));
  }
  return out;
}

std::optional<WaitPoint> WaitMarkers::innermost() const {
  const auto points = active();
  if (points.empty()) return std::nullopt;
  // active() lists points by rising index, which runs from innermost to outermost.
  return points.front();
}

void FaultPlan::fail_stage(std::string stage, int code) {
  std::lock_guard lock(mutex_);
  failing_[std::move(stage)] = code;
}

void FaultPlan::hang_at(WaitPoint p) {
  std::lock_guard lock(mutex_);
  hanging_.insert(p);
}

std::optional<int> FaultPlan::stage_fault(std::string_view stage) const {
  std::lock_guard lock(mutex_);
  const auto it = failing_.find(stage);
  if (it == failing_.end()) return std::nullopt;
  return it->second;
}

bool FaultPlan::hangs_at(WaitPoint p) const {
  std::lock_guard lock(mutex_);
  return hanging_.count(p) != 0;
}

}  // namespace ovrim::engine
