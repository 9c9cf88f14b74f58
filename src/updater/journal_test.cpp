/*
 * Pins the exact bytes of the journal and the recovery record, and the codes returned when a
 * stored file cannot be used. The format tests work on strings alone; the file tests write into
 * the UpdateRoot folder that the fixture sets up for each test, then call the load, record and
 * lock functions on it. sample_journal and kSampleBytes hold the same journal as a value and as
 * text, so a change to one needs the matching change in the other.
 */
#include "updater/journal.hpp"
#include "updater/testing/text.hpp"

#include <gtest/gtest.h>

#include <string>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include "updater/testing/update_root.hpp"
#endif

namespace ovrim::updater {
namespace {

Journal sample_journal() {
  return Journal{pipe::SignedUpdate{"eyJ2IjoxfQ==", "c2ln"},
                 "S-1-5-21-0-0-0-1000",
                 2,
                 4242,
                 133500000000000000ull,
                 UpdatePhase::kDispatched};
}

constexpr std::string_view kSampleBytes =
    R"({"update":{"payload":"eyJ2IjoxfQ==","signature":"c2ln"},"owner":"S-1-5-21-0-0-0-1000",)"
    R"("session":2,"pid":4242,"processStart":133500000000000000,"phase":"dispatched"})";

TEST(UpdateJournal, ExactCompactBytesAndRoundTrip) {
  // Comparing whole strings fixes key order and spacing too, which a parse-and-compare check would
  // let drift.
  EXPECT_EQ(serialize_journal(sample_journal()), kSampleBytes);
  const auto back = parse_journal(kSampleBytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, sample_journal());
  EXPECT_TRUE(parse_journal(testing::cat({"  ", kSampleBytes, "\n"})).ok());
}

TEST(UpdateJournal, EveryPhaseByName) {
  const char* names[] = {"prepared",    "dispatched",     "installing",
                         "rollingBack", "repairRequired", "manualRepair",
                         "recovered",   "committed",      "rolledBack"};
  // The names stand in the order of the enumerators, so index 3 must be both kRollingBack and
  // "rollingBack". A phase inserted in the middle of the enum shifts the later pairs and fails
  // here.
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(phase_name(static_cast<UpdatePhase>(i)), names[i]);
    EXPECT_EQ(phase_from_name(names[i]), static_cast<UpdatePhase>(i));
  }
}

TEST(UpdateJournal, RefusesEveryMalformedShape) {
  const std::string good(kSampleBytes);
  // If the searched text is not in the sample, find gives npos and std::string::replace throws, so
  // a case cannot silently stay the valid journal.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // 4294967296 is 2^32, one more than session can hold, and must be refused rather than wrapped to
  // 0. The doubled pid has equal values, so it is the repetition itself that is refused.
  const std::string cases[] = {
      good.substr(0, good.size() - 1) + R"(,"extra":1})",
      replace(R"("phase":"dispatched")", R"("phase":"Dispatched")"),
      replace(R"("phase":"dispatched")", R"("phase":3)"),
      replace(R"("pid":4242,)", ""),
      replace(R"("pid":4242,)", R"("pid":4242,"pid":4242,)"),
      replace(R"("session":2)", R"("session":4294967296)"),
      replace(R"("session":2)", R"("session":-1)"),
      replace(R"("processStart":133500000000000000)", R"("processStart":1.5)"),
      replace(R"("signature":"c2ln")", R"("signature":"c2ln","x":1)"),
      replace(R"("owner":"S-1-5-21-0-0-0-1000")", R"("owner":null)"),
      good + "x",
      "[]",
  };
  for (const auto& text : cases) EXPECT_EQ(parse_journal(text).code(), "updateInvalid") << text;
}

TEST(RecoveryRecord, BytesAndLenientReader) {
  EXPECT_EQ(serialize_recovery(Recovery{}), R"({"attempts":0,"firstError":null})");
  EXPECT_EQ(
      serialize_recovery(Recovery{3, std::pair<std::string, std::string>{"install", "timeout"}}),
      R"({"attempts":3,"firstError":["install","timeout"]})");
  EXPECT_EQ(*parse_recovery(R"({"attempts":1})"), (Recovery{1, std::nullopt}));
  EXPECT_EQ(*parse_recovery(R"({"future":true,"attempts":2,"firstError":["restore","busy"]})"),
            (Recovery{2, std::pair<std::string, std::string>{"restore", "busy"}}));
  // Leniency ends at the count and at the shape of a present firstError: a missing, repeated or
  // too large count fails, and so does a pair with one string.
  for (const char* bad : {R"({"firstError":null})", R"({"attempts":1,"attempts":1})",
                          R"({"attempts":4294967296})", R"({"attempts":1,"firstError":["x"]})"}) {
    EXPECT_EQ(parse_recovery(bad).code(), "updateInvalid") << bad;
  }
}

#ifndef _WIN32
// The file tests need the protected-path check to pass on files the test writes: the Linux
// stand-in does (the tests run as the service's account, root); Wine keeps its own file
// security, under which no test file is protected.

class JournalFiles : public ::testing::Test {
 protected:
  // Declared first because members are initialised in declaration order and both paths below are
  // built from it.
  testing::UpdateRoot root_;
  std::filesystem::path journal_ = root_.update() / "journal.json";
  std::filesystem::path recovery_ = root_.update() / "recovery.json";
};

TEST_F(JournalFiles, WritesAndLoads) {
  ASSERT_TRUE(write_update_journal(sample_journal()).ok());
  std::ifstream in(journal_, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kSampleBytes);
  const auto loaded = load_update_journal();
  ASSERT_TRUE(loaded.ok()) << loaded.error().detail;
  EXPECT_EQ(*loaded, sample_journal());
}

TEST_F(JournalFiles, SizeCapAtTheLimit) {
  // Pad the owner so the file is exactly the cap, then one byte more.
  std::string bytes(kSampleBytes);
  // The padding goes inside the owner string, so the text stays valid JSON and only its length
  // changes: 32768 bytes load, 32769 do not.
  const std::size_t pad = kMaxJournalBytes - bytes.size();
  bytes.insert(bytes.find("S-1-5"), std::string(pad, 'x'));
  ASSERT_EQ(bytes.size(), kMaxJournalBytes);
  testing::UpdateRoot::write(journal_, bytes);
  EXPECT_TRUE(load_update_journal().ok());
  bytes.insert(bytes.find("S-1-5"), "x");
  testing::UpdateRoot::write(journal_, bytes);
  EXPECT_EQ(load_update_journal().code(), "updateInvalid");
}

TEST_F(JournalFiles, UnprotectedJournalOrFolderIsNeverParsed) {
  // Malformed content would read as "updateInvalid": "permissionDenied" shows it was not read.
  testing::UpdateRoot::write(journal_, "not json");
  testing::UpdateRoot::expose(journal_);
  EXPECT_EQ(load_update_journal().code(), "permissionDenied");
  testing::UpdateRoot::write(journal_, kSampleBytes);
  // The content is a valid journal from here on, so a refusal comes from the check on the file or
  // folder.
  ASSERT_EQ(::chown(journal_.c_str(), 1000, 1000), 0);
  EXPECT_EQ(load_update_journal().code(), "permissionDenied");
  ASSERT_EQ(::chown(journal_.c_str(), 0, 0), 0);
  ::chmod(root_.update().c_str(), 0770);
  EXPECT_EQ(load_update_journal().code(), "permissionDenied");
  ::chmod(root_.update().c_str(), 0700);
  std::filesystem::remove(journal_);
  // A missing journal gives the same code as an unprotected one, so callers cannot tell the two
  // apart by the code.
  EXPECT_EQ(load_update_journal().code(), "permissionDenied") << "missing file";
  // The link's target holds a valid journal, so the refusal is about the link and not the content.
  std::filesystem::create_symlink(root_.data() / "elsewhere.json", journal_);
  testing::UpdateRoot::write(root_.data() / "elsewhere.json", kSampleBytes);
  EXPECT_EQ(load_update_journal().code(), "permissionDenied") << "link";
}

TEST_F(JournalFiles, FirstFailureIsKeptAndAttemptsCount) {
  ASSERT_TRUE(record_update_failure("install", "timeout").ok());
  // The second call reports success yet stores nothing, so its caller gets no sign that the step
  // was not recorded.
  ASSERT_TRUE(record_update_failure("confirm", "updateFailed").ok());
  EXPECT_EQ(*parse_recovery(R"({"attempts":0,"firstError":["install","timeout"]})"),
            *parse_recovery([&] {
              std::ifstream in(recovery_);
              return std::string(std::istreambuf_iterator<char>(in), {});
            }()));
  EXPECT_EQ(*count_recovery_attempt(), 1u);
  EXPECT_EQ(*count_recovery_attempt(), 2u);
  std::ifstream in(recovery_, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            R"({"attempts":2,"firstError":["install","timeout"]})");
}

TEST_F(JournalFiles, FirstRollbackWithoutRecordAndSaturation) {
  // No recovery file exists yet. Unlike a missing journal this is no failure: counting starts from
  // 0 attempts and creates the file.
  EXPECT_EQ(*count_recovery_attempt(), 1u);
  std::ifstream first(recovery_, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}),
            R"({"attempts":1,"firstError":null})");
  // 4294967295 is the largest 32-bit count; one more would wrap to 0 and make a much retried
  // update look untouched.
  testing::UpdateRoot::write(recovery_, R"({"attempts":4294967295,"firstError":null})");
  EXPECT_EQ(*count_recovery_attempt(), 4294967295u);
}

TEST_F(JournalFiles, RecoveryRecordCapsAndProtection) {
  std::string bytes = R"({"attempts":1,"pad":")";
  // The opening text is 21 bytes and the closing quote and brace are 2, so 4073 x's bring the
  // record to 4096. The reader skips the unknown "pad" key, which leaves size as the only
  // variable.
  bytes += std::string(kMaxRecoveryBytes - bytes.size() - 2, 'x') + "\"}";
  ASSERT_EQ(bytes.size(), kMaxRecoveryBytes);
  testing::UpdateRoot::write(recovery_, bytes);
  EXPECT_TRUE(record_update_failure("install", "timeout").ok());
  bytes.insert(bytes.find("xx"), "x");
  ASSERT_EQ(bytes.size(), kMaxRecoveryBytes + 1);
  testing::UpdateRoot::write(recovery_, bytes);
  EXPECT_EQ(record_update_failure("install", "timeout").code(), "updateInvalid");
  EXPECT_EQ(count_recovery_attempt().code(), "updateInvalid");
  testing::UpdateRoot::write(recovery_, R"({"attempts":1})");
  testing::UpdateRoot::expose(recovery_);
  EXPECT_EQ(count_recovery_attempt().code(), "permissionDenied");
}

TEST_F(JournalFiles, RecoveryLockIsBusyAtOnceForASecondProcess) {
  auto lock = recovery_lock();
  ASSERT_TRUE(lock.ok()) << lock.error().detail;
  // The second attempt has to come from another process. The child leaves through _exit, which
  // runs no destructors or exit handlers, so it does not tear down the fixture that the parent
  // still uses.
  const pid_t child = ::fork();
  if (child == 0) {
    const auto second = recovery_lock();
    ::_exit(!second.ok() && second.code() == "busy" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child was not refused";
  lock->release();
  EXPECT_TRUE(recovery_lock().ok());
  ::chmod(root_.data().c_str(), 0770);
  EXPECT_EQ(recovery_lock().code(), "permissionDenied");
}
#endif

}  // namespace
}  // namespace ovrim::updater
