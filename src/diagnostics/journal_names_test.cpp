/*
 * Checks the naming rule from both sides: a table of accepted and refused names, then names made
 * by the builders, which must have the exact expected text, sort by time and give their time back.
 */
#include "diagnostics/journal_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ovrim::diagnostics::journal_names_test {
namespace {

constexpr const char* kU = "0123abcd-4567-89ab-cdef-0123456789ab";
// Upper case on purpose: the reader accepts it, while the builders write UUIDs in lower case.
constexpr const char* kU2 = "FEDCBA98-7654-3210-FEDC-BA9876543210";

TEST(JournalNamesTest, NameRule) {
  const std::string u = kU;
  const std::string u2 = kU2;
  // Most refused names differ from a good one in a single point, such as 12 or 14 digits instead
  // of 13. The braced case cuts the UUID to 34 characters so that it is 36 long again and length
  // alone cannot refuse it.
  struct Case {
    std::string name;
    bool journal;
  } cases[] = {
      {"vpnlog-1700000000000-" + u + ".jsonl", true},
      {"incident-1700000000000-" + u + ".jsonl", true},
      {"run-1700000000000-" + u + ".jsonl", true},
      {"run-1700000000000-" + u + "-" + u2 + ".jsonl", true},
      {"run-0000000000001-" + u2 + ".jsonl", true},
      {"vpnlog-1700000000000-" + u + "-" + u2 + ".jsonl", false},
      {"incident-1700000000000-" + u + "-" + u2 + ".jsonl", false},
      {"run-1700000000000-" + u + ".jsonl.bak", false},
      {"Run-1700000000000-" + u + ".jsonl", false},
      {"run-1700000000000-" + u + ".JSONL", false},
      {"run-170000000000-" + u + ".jsonl", false},
      {"run-17000000000000-" + u + ".jsonl", false},
      {"run-170000000000a-" + u + ".jsonl", false},
      {"run-+700000000000-" + u + ".jsonl", false},
      {"run-1700000000000-0123abcd456789abcdef0123456789ab.jsonl", false},
      {"run-1700000000000-{" + u.substr(0, 34) + "}.jsonl", false},
      {"run-1700000000000-" + u + "-.jsonl", false},
      {"run-1700000000000_" + u + ".jsonl", false},
      {"other-1700000000000-" + u + ".jsonl", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_journal_file_name(c.name), c.journal) << c.name;
}

TEST(JournalNamesTest, NamesMadeHereFollowTheRuleAndSortByTime) {
  // Dereferenced unchecked, so both constants must stay valid UUIDs.
  const auto run = *common::parse_uuid(kU);
  const auto other = *common::parse_uuid(kU2);
  EXPECT_EQ(run_file_name(1700000000000, run), "run-1700000000000-" + std::string(kU) + ".jsonl");
  EXPECT_EQ(run_file_name(5, run), "run-0000000000005-" + std::string(kU) + ".jsonl");
  EXPECT_EQ(rotated_run_file_name(1700000000001, run, other),
            "run-1700000000001-" + std::string(kU) + "-fedcba98-7654-3210-fedc-ba9876543210.jsonl");
  EXPECT_EQ(incident_file_name(42, other),
            "incident-0000000000042-fedcba98-7654-3210-fedc-ba9876543210.jsonl");
  // The texts are equal up to the last digit of the time, 0 against 1, so the time decides before
  // the UUIDs are reached.
  EXPECT_LT(run_file_name(1700000000000, run), rotated_run_file_name(1700000000001, run, other));
  EXPECT_EQ(journal_file_time(rotated_run_file_name(1700000000001, run, other)), 1700000000001u);
}

}  // namespace
}  // namespace ovrim::diagnostics::journal_names_test
