#pragma once
// Markers of the long operations of the engine's start, for a watchdog that wants to know where a
// slow start is waiting, and a plan of injected faults that tests use to make a named stage fail
// with a given system error number or to make the start hang at a wait point.

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ovrim::engine {

// In order from the innermost to the outermost: an operation listed earlier runs inside those
// listed later.
enum class WaitPoint {
  kDriverLoad,
  kAdapter,
  kTunSession,
  kDnsConfig,
  kTunConfig,
  kTunStart,
  kWireGuard,
  kNetwork,
};
inline constexpr std::size_t kWaitPointCount = 8;

class WaitMarkers {
 public:
  void enter(WaitPoint p);
  void leave(WaitPoint p);
  // The points entered and not yet left.
  std::vector<WaitPoint> active() const;
  // The innermost active point (the first in the order above), if any.
  std::optional<WaitPoint> innermost() const;

  // Marks a point for the life of the scope.
  class Scope {
   public:
    Scope(WaitMarkers& markers, WaitPoint p) : markers_(markers), point_(p) { markers_.enter(p); }
    ~Scope() { markers_.leave(point_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    WaitMarkers& markers_;
    WaitPoint point_;
  };

 private:
  mutable std::mutex mutex_;
  std::array<int, kWaitPointCount> depth_{};
};

class FaultPlan {
 public:
  // The stage named fails with this system error number (0: without a number).
  void fail_stage(std::string stage, int code);
  // The start waits at this point until the engine's context is cancelled.
  void hang_at(WaitPoint p);

  std::optional<int> stage_fault(std::string_view stage) const;
  bool hangs_at(WaitPoint p) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int, std::less<>> failing_;
  std::set<WaitPoint> hanging_;
};

}  // namespace ovrim::engine
