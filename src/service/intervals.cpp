/*
 * Moves a due time past `now` in whole periods.
 */
#include "service/intervals.hpp"

namespace ovrim::service {

void Interval::taken(Time now) {
  due_ += period_;
  // Due at 0 with period 2, taken at 5: due_ becomes 2, then (5 - 2) / 2 + 1 = 2 more periods make
  // it 6.
  if (due_ <= now) due_ += ((now - due_) / period_ + 1) * period_;
}

}  // namespace ovrim::service
