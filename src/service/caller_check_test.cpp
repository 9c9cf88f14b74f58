/*
 * Runs the caller check against scripted system answers. Facts starts as a caller that passes, and
 * each refusal case spoils it just enough to break one rule, so a refusal can be put down to that
 * rule. Its question counter shows how far the check went before it stopped. The session state and
 * SID text rules are tested by calling their functions directly, without Facts.
 */
#include "service/caller_check.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ovrim::service {
namespace {

// Widens char by char, which is right for ASCII only: a UTF-8 sequence would become one wrong unit
// per byte.
std::u16string u16(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Answers as a system would; every field can be made to fail or to give another value.
struct Facts final : platform::PipeCallerQueries {
  std::optional<std::uint32_t> session = 1;
  // Four zero bytes are the answer that reads active.
  std::optional<std::vector<std::uint8_t>> state = std::vector<std::uint8_t>{0, 0, 0, 0};
  std::optional<std::uint32_t> pid = 4242;
  common::Result<std::u16string> caller = u16("S-1-5-21-0-0-0-1000");
  // Kept apart from `caller` although equal by default, so that a case can make the two disagree.
  common::Result<std::u16string> session_user = u16("S-1-5-21-0-0-0-1000");
  // Goes up before an answer is given, so questions that fail count too.
  int questions = 0;

  std::optional<std::uint32_t> client_session_id() override {
    ++questions;
    return session;
  }
  // The session id is ignored: the scripted state is the same whichever session is asked about.
  std::optional<std::vector<std::uint8_t>> session_connect_state(std::uint32_t) override {
    ++questions;
    return state;
  }
  std::optional<std::uint32_t> client_process_id() override {
    ++questions;
    return pid;
  }
  common::Result<std::u16string> client_user_sid() override {
    ++questions;
    return caller;
  }
  common::Result<std::u16string> session_user_sid(std::uint32_t) override {
    ++questions;
    return session_user;
  }
};

TEST(CallerCheck, OnlyTheUserOfAnActiveSessionIsServed) {
  struct Case {
    const char* name;
    void (*change)(Facts&);
  };
  // Each entry changes a passing Facts. The name is printed on failure, since the loop would
  // otherwise not show which case was served.
  const Case refused[] = {
      {"another user in the session", [](Facts& f) { f.caller = u16("S-1-5-21-0-0-0-1001"); }},
      {"SYSTEM in the session", [](Facts& f) { f.caller = u16("S-1-5-18"); }},
      {"SYSTEM as the session's user",
       [](Facts& f) {
         // Caller and session user agree here, so comparing them would let this one through; it
         // takes the separate rule about kSystemSid to refuse it.
         f.caller = u16("S-1-5-18");
         f.session_user = u16("S-1-5-18");
       }},
      {"disconnected session",
       [](Facts& f) {
         // The length is right, so it is the value that must cause the refusal.
         f.state = std::vector<std::uint8_t>{4, 0, 0, 0};
       }},
      {"session state unreadable", [](Facts& f) { f.state.reset(); }},
      {"session state of 3 bytes",
       [](Facts& f) {
         // All bytes are zero here and in the 8-byte case, so only the length can be at fault.
         // Reading just the first four of 8 bytes would wrongly give active.
         f.state = std::vector<std::uint8_t>{0, 0, 0};
       }},
      {"session state of 8 bytes", [](Facts& f) { f.state = std::vector<std::uint8_t>(8, 0); }},
      {"no session", [](Facts& f) { f.session.reset(); }},
      {"session 0", [](Facts& f) { f.session = 0; }},
      {"session 0xFFFFFFFF", [](Facts& f) { f.session = 0xFFFFFFFF; }},
      {"pid 0", [](Facts& f) { f.pid = 0; }},
      {"pid unknown", [](Facts& f) { f.pid.reset(); }},
      {"caller token unreadable",
       [](Facts& f) { f.caller = common::make_error("permissionDenied"); }},
      {"session user unknown",
       [](Facts& f) { f.session_user = common::make_error("permissionDenied"); }},
      {"session user differs only in case",
       [](Facts& f) { f.session_user = u16("s-1-5-21-0-0-0-1000"); }},
  };
  for (const auto& c : refused) {
    // Built anew for each case, so that one case's change cannot cause the next one's refusal.
    Facts facts;
    c.change(facts);
    const auto checked = verify_pipe_client(facts);
    EXPECT_FALSE(checked) << c.name;
  }
  // The unchanged facts must pass; otherwise a check that refuses everyone would satisfy the loop
  // above.
  Facts facts;
  const auto served = verify_pipe_client(facts);
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, (Requester{"S-1-5-21-0-0-0-1000", 1, 4242}));
}

TEST(CallerCheck, StopsAtTheFirstFailingQuestion) {
  Facts facts;
  facts.session = 0;
  EXPECT_FALSE(verify_pipe_client(facts));
  EXPECT_EQ(facts.questions, 1);  // no token was touched for a session that cannot be served
}

TEST(CallerCheck, SessionIsActiveOnlyForARealSessionReadingActive) {
  using Bytes = std::optional<std::vector<std::uint8_t>>;
  struct Case {
    std::uint32_t session;
    Bytes answer;
    bool active;
  };
  // The ids stand at both edges of the valid range: 0xFFFFFFFE is the last one accepted and
  // 0xFFFFFFFF the first refused. In {0, 0, 0, 1} only the last byte is set, so all four bytes
  // have to be looked at.
  const std::vector<Case> cases = {
      {1, std::vector<std::uint8_t>{0, 0, 0, 0}, true},
      {0xFFFFFFFE, std::vector<std::uint8_t>{0, 0, 0, 0}, true},
      {0, std::vector<std::uint8_t>{0, 0, 0, 0}, false},
      {0xFFFFFFFF, std::vector<std::uint8_t>{0, 0, 0, 0}, false},
      {1, std::vector<std::uint8_t>{4, 0, 0, 0}, false},  // disconnected
      {1, std::vector<std::uint8_t>{0, 0, 0, 1}, false},
      {1, std::vector<std::uint8_t>{0, 0, 0}, false},
      {1, std::vector<std::uint8_t>{0, 0, 0, 0, 0}, false},
      {1, std::vector<std::uint8_t>{}, false},
      {1, std::nullopt, false},
  };
  for (const auto& c : cases) {
    int asked = 0;
    const bool active = session_is_active(c.session, [&](std::uint32_t) {
      ++asked;
      return c.answer;
    });
    EXPECT_EQ(active, c.active) << c.session;
    // The two reserved ids must be turned down before the query is called, even though the
    // scripted answer would read active.
    if (c.session == 0 || c.session == 0xFFFFFFFF) {
      EXPECT_EQ(asked, 0);
    }
  }
}

TEST(CallerCheck, SidTextRules) {
  EXPECT_EQ(*sid_text_to_utf8(u16("S-1-5-18")), "S-1-5-18");
  // One unit below the limit passes, while a text that fills the whole limit is refused. The
  // digits are no real SID, so this also shows that the conversion does not check the SID's form.
  const std::u16string longest(platform::kMaxSidTextUnits - 1, u'1');
  EXPECT_TRUE(sid_text_to_utf8(longest));
  const std::u16string unterminated(platform::kMaxSidTextUnits, u'1');
  EXPECT_EQ(sid_text_to_utf8(unterminated).code(), "invalidConfiguration");
  // A high surrogate at the end and a low one without its partner have no UTF-8 form, so both are
  // refused rather than replaced.
  EXPECT_EQ(sid_text_to_utf8(std::u16string(u"S-1-\xD800")).code(), "invalidConfiguration");
  EXPECT_EQ(sid_text_to_utf8(std::u16string(u"S-1-\xDC00-5")).code(), "invalidConfiguration");
  // One unit, U+00E9, becomes the two bytes C3 A9; the surrogate pair for U+1F600 becomes the four
  // bytes F0 9F 98 80.
  EXPECT_EQ(*sid_text_to_utf8(std::u16string(u"\u00e9\U0001F600")), "\xC3\xA9\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace ovrim::service
