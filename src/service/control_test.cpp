/*
 * Checks the control handler from outside, by its answer and by which notification is pending
 * afterwards. One test walks a table of codes, the other repeats the stop signal.
 */
#include "service/control.hpp"

#include <gtest/gtest.h>

namespace ovrim::service {
namespace {

TEST(ControlHandler, AnswersAndSignalsAsTheTableSays) {
  enum Signals { kNone, kStop, kResume };
  // The codes and answers are written as plain numbers, so a changed constant in the handler shows
  // up as a failure here.
  struct Case {
    std::uint32_t control;
    std::uint32_t event_type;
    std::uint32_t answer;
    Signals signal;
  };
  const Case cases[] = {
      {1, 0, 0, kStop},  // stop
      {5, 0, 0, kStop},  // shutdown
      {4, 0, 0, kNone},  // interrogate: no new report
      {13, 18, 0, kResume}, {13, 7, 0, kResume},      {13, 6, 0, kResume},
      {13, 0, 0, kNone},    {13, 2, 0, kNone},        {13, 4, 0, kNone},
      {13, 9, 0, kNone},    {13, 10, 0, kNone},       {13, 11, 0, kNone},
      {13, 8, 120, kNone},  {13, 0x8013, 120, kNone}, {2, 0, 120, kNone},  // pause
      {3, 0, 120, kNone},                                                  // continue
      {15, 0, 120, kNone},  // preshutdown is not accepted
      {200, 0, 120, kNone},
  };
  for (const auto& c : cases) {
    // Fresh notifications for each case, otherwise a stop signalled by the first row would still
    // be pending in the rows after it.
    ServiceNotifications n;
    EXPECT_EQ(handle_control(c.control, c.event_type, n), c.answer)
        << c.control << "/" << c.event_type;
    EXPECT_EQ(n.stop.pending(), c.signal == kStop) << c.control << "/" << c.event_type;
    EXPECT_EQ(n.resume.pending(), c.signal == kResume) << c.control << "/" << c.event_type;
  }
}

TEST(ControlHandler, RepeatedStopsActAsOne) {
  ServiceNotifications n;
  handle_control(1, 0, n);
  handle_control(1, 0, n);
  handle_control(5, 0, n);
  // Two stops and one shutdown leave a single pending signal: the first take consumes it and the
  // second finds nothing.
  EXPECT_TRUE(n.stop.take());
  EXPECT_FALSE(n.stop.take());
}

}  // namespace
}  // namespace ovrim::service
