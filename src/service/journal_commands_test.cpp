// "diagnostics" and "diagnosticsPage" with the data folder and the journal reads injected; the
// real folder, journal and pipe are in the Linux session test.

#include "service/journal_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "service/command_fixture.hpp"

namespace ovrim::service {
namespace {

namespace journal = connection::journal;

// Calls the two journal handlers with scripted reads and compares whole serialized replies. The
// fixture puts folder_word_ and is_protected_ behind the context's folder lookup and protection
// check, so a test sets these members first and then asks; checked_ keeps the folder that was
// verified. Two tests call the handlers directly with a read of their own, and the last goes
// through the command table. A successful answer is kBareStart, the one journal field and kBareEnd
// joined, compared byte for byte, so key order and the version text count too.
const std::string kBareStart =
    R"({"supportsDiagnosticTrace":false,"supportsSessionProtection":false,)"
    R"("protectionActive":false,"phase":"","connected":false,"version":"0.4.5","error":null,)"
    R"("statisticsAvailable":false,"receivedBytes":0,"sentBytes":0,"policy":null,)"
    R"("routingPolicyVersion":0,"deviceID":null,)";
const std::string kBareEnd = R"("updateProgress":null,"updateWorkerWaitingForCaller":false})";

// A success becomes its serialized reply and a failure its code word, so one string comparison
// covers both outcomes.
std::string bytes_of(const DispatchResult& result) {
  return result ? std::string(common::as_text(pipe::serialize_reply(*result))) : result.code();
}

class JournalCommandsTest : public testing::CommandFixture {
 protected:
  // Both lambdas read the fixture's members at call time, so a test can change the script between
  // two commands without building a new context.
  void customise(CommandContext& context) override {
    context.service_data_dir = [this]() -> common::Result<std::filesystem::path> {
      if (!folder_word_.empty()) return common::make_error(folder_word_, "scripted");
      return std::filesystem::path("data");
    };
    context.verify_protected = [this](const std::filesystem::path& folder) -> common::Status {
      // Noted before the verdict, so a refused folder is recorded as well.
      checked_ = folder.string();
      if (!is_protected_) return common::make_error("permissionDenied", "scripted");
      return {};
    };
  }

  // Blocks the test thread until the handler has finished. The injected reads capture the test's
  // locals by reference, so those locals must outlive the read, and the results may be examined as
  // soon as this returns.
  DispatchResult diagnostics(SnapshotRead read) {
    return *runtime_.spawn(testing::as_optional(handle_diagnostics(context_, std::move(read))))
                .get();
  }
  DispatchResult page(pipe::DiagnosticsPage request, PageRead read) {
    return *runtime_
                .spawn(testing::as_optional(
                    handle_diagnostics_page(context_, std::move(request), std::move(read))))
                .get();
  }

  std::string folder_word_;
  bool is_protected_ = true;
  std::string checked_;
};

TEST_F(JournalCommandsTest, AnswersBareRepliesWithTheExcerptOrThePage) {
  const auto token = *common::parse_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  std::string read_from;
  const auto snapshot = diagnostics([&](const std::filesystem::path& folder) {
    read_from = folder.string();
    return journal::JournalSnapshot{true, false, "{\"event\":\"heartbeat\"}\n"};
  });
  // The folder that was verified and the folder that was read must be the same one.
  EXPECT_EQ(read_from, "data");
  EXPECT_EQ(checked_, "data");
  EXPECT_EQ(bytes_of(snapshot), kBareStart +
                                    R"("diagnostics":{"available":true,"truncated":false,)"
                                    R"("jsonl":"{\"event\":\"heartbeat\"}\n"},)" +
                                    kBareEnd);

  std::optional<common::Uuid> asked_token;
  std::uint64_t asked_offset = 0;
  const auto served = page({token, 8000}, [&](const std::filesystem::path&,
                                              std::optional<common::Uuid> t, std::uint64_t o) {
    asked_token = t;
    asked_offset = o;
    return journal::JournalPage{{true, true, "x"}, token, 16000};
  });
  // Token and offset must reach the read unchanged: 8000 goes in as asked, while the 16000 in the
  // reply comes from the page the read returned.
  EXPECT_EQ(asked_token, token);
  EXPECT_EQ(asked_offset, 8000u);
  EXPECT_EQ(bytes_of(served),
            kBareStart +
                R"("diagnosticPage":{"snapshot":{"available":true,"truncated":true,"jsonl":"x"},)"
                R"("token":"0f8fad5b-d9cb-469f-a165-70867728950e","nextOffset":16000},)" +
                kBareEnd);

  // A page that cannot be served is an answer, not a failure.
  const auto refused =
      page({std::nullopt, 5}, [](const auto&, auto, auto) { return journal::JournalPage{}; });
  // A default page is serialized with its snapshot unavailable and with null for both token and
  // nextOffset, and no error is set.
  EXPECT_EQ(bytes_of(refused),
            kBareStart +
                R"("diagnosticPage":{"snapshot":{"available":false,"truncated":false,"jsonl":""},)"
                R"("token":null,"nextOffset":null},)" +
                kBareEnd);
}

TEST_F(JournalCommandsTest, FolderFailuresAndFailedReadsAreCodeWords) {
  // Atomic because the reads run on the blocking pool and not on the test's thread.
  std::atomic<int> reads{0};
  // Each call gets its own copy of this function object, but the copies all count into the same
  // variable through the captured reference.
  const SnapshotRead counted_snapshot = [&](const std::filesystem::path&) {
    ++reads;
    return journal::JournalSnapshot{};
  };
  const PageRead counted_page = [&](const std::filesystem::path&, std::optional<common::Uuid>,
                                    std::uint64_t) {
    ++reads;
    return journal::JournalPage{};
  };
  struct Case {
    const char* name;
    std::string folder_word;
    bool is_protected;
    std::string expected;
  };
  const Case cases[] = {
      {"no data folder", "storageUnavailable", true, "storageUnavailable"},
      {"data folder path unusable", "invalidConfiguration", true, "invalidConfiguration"},
      {"data folder not protected", "", false, "permissionDenied"},
  };
  for (const auto& c : cases) {
    folder_word_ = c.folder_word;
    is_protected_ = c.is_protected;
    EXPECT_EQ(bytes_of(diagnostics(counted_snapshot)), c.expected) << c.name;
    EXPECT_EQ(bytes_of(page({}, counted_page)), c.expected) << c.name;
  }
  // Three cases with two commands each make six requests, and none may get as far as the read: the
  // folder lookup and the protection check come first.
  EXPECT_EQ(reads.load(), 0);

  // The last case leaves is_protected_ false. Without this reset the throwing reads would not be
  // reached and the answers would be "permissionDenied".
  folder_word_.clear();
  is_protected_ = true;
  const auto throwing_snapshot = [](const std::filesystem::path&) -> journal::JournalSnapshot {
    throw std::runtime_error("read failed");
  };
  const auto throwing_page = [](const std::filesystem::path&, std::optional<common::Uuid>,
                                std::uint64_t) -> journal::JournalPage {
    throw std::runtime_error("read failed");
  };
  // The exception's own text does not reach the caller, only the code word does.
  EXPECT_EQ(bytes_of(diagnostics(throwing_snapshot)), "unavailable");
  EXPECT_EQ(bytes_of(page({}, throwing_page)), "unavailable");
}

TEST_F(JournalCommandsTest, TheCommandsReachTheirHandlersThroughTheTable) {
  is_protected_ = false;
  EXPECT_EQ(bytes_of(send(pipe::Diagnostics{})), "permissionDenied");
  EXPECT_EQ(bytes_of(send(pipe::DiagnosticsPage{})), "permissionDenied");
  // Shows that the refusal came from the folder check and not from an earlier check of the caller.
  EXPECT_EQ(checked_, "data");
}

}  // namespace
}  // namespace ovrim::service
