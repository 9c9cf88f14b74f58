/*
 * Drives run_diagnostics_command through a setup whose streams, clock, collection and reveal step
 * all live in CommandRun, then checks the exit status, the text on both streams and the files left
 * in a temporary folder. A test constructs a CommandRun, adjusts its flags or replaces a callback,
 * and calls run(), since the callbacks read that state only when the command invokes them. The
 * expected statuses are 2 for a request refused before collection, 1 for a failed export and 0
 * once the archive is written, even if its folder cannot be opened.
 */
#include "cli/diagnostics_command.hpp"

#include <gtest/gtest.h>
#include <asio/thread_pool.hpp>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/agent_reply.hpp"
#include "cli/testing/cli_fixtures.hpp"
#include "cli/testing/test_files.hpp"
#include "diagnostics/bundle.hpp"
#include "diagnostics/stored_zip_test_support.hpp"
#include "platform/product_folders.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::cli {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;
using testing::run_task;

// Fixes the clock, so the default file name is known in advance; the journal record is stamped
// 5000 ms earlier, at 1764999995123.
constexpr std::int64_t kNowMs = 1765000000123;

// One run of the command with recorded streams, collections and reveals; the archive is written
// by the real writer unless a test replaces it.
struct CommandRun {
  // A single worker thread behind setup.blocking. Callbacks can run there instead of on the test's
  // thread, which is why collect and reveal take the mutex.
  asio::thread_pool blocking{1};
  testing::ScriptedService service;
  pipe::testing::ManualTiming timing;
  common::ManualClock clock;
  fs::path profile;
  bool profile_known = true;
  bool collection_fails = false;
  common::Status reveal_result;
  std::mutex mutex;
  std::string out;
  std::string err;
  int collections = 0;
  std::vector<fs::path> revealed;
  DiagnosticsSetup setup;

  // The callbacks capture `this`, so the object has to stay where it was built; the mutex member
  // already rules out copying and moving it.
  explicit CommandRun(fs::path profile_folder) : profile(std::move(profile_folder)) {
    clock.set_system(common::Clock::SystemTime(std::chrono::milliseconds(kNowMs)));
    setup.profile_folder = [this]() -> common::Result<fs::path> {
      if (!profile_known) return common::make_error("storageUnavailable");
      return profile;
    };
    setup.clock = &clock;
    setup.collect = [this] {
      {
        // Counted before the possible throw below, so a failing collection still shows up in
        // `collections`.
        std::lock_guard lock(mutex);
        ++collections;
      }
      // Fails by exception and not by an error result; the command has to turn the throw into
      // status 1 and a message.
      if (collection_fails) throw std::runtime_error("collection broke");
      diagnostics::ExportInput input;
      input.entries.push_back({"interfaces.json", "{}"});
      diagnostics::set_collection_record(input, "interfaces",
                                         json_object({{"status", json_text("collected")}}));
      return input;
    };
    setup.blocking = blocking.get_executor();
    setup.service = &service;
    setup.timing = &timing;
    setup.write_bundle = diagnostics::write_bundle;
    // The path is recorded before the result is returned, so `revealed` lists attempts, including
    // those that report an error.
    setup.reveal = [this](const fs::path& path) {
      std::lock_guard lock(mutex);
      revealed.push_back(path);
      return reveal_result;
    };
    setup.write_output = [this](std::string_view text) { out += text; };
    setup.write_error = [this](std::string_view text) { err += text; };
  }

  // Can be called again on the same object, but out, err, collections and revealed keep growing;
  // clear what the next check compares as a whole.
  int run(std::vector<std::string> arguments) {
    return run_task(run_diagnostics_command(setup, std::move(arguments)));
  }
};

// The service answers "status" and serves its journal as one page holding one recent record.
void serve_journal(testing::ScriptedService& service) {
  // Any command other than a diagnostics page gets the plain "connected" reply. For a page, the
  // reply is rebuilt from zero_reply("") so that it carries the page and no connection state.
  service.answer = [](const pipe::Command& command) -> common::Result<pipe::Reply> {
    pipe::Reply reply = pipe::zero_reply("connected");
    if (command.variant() == pipe::CommandVariant::kDiagnosticsPage) {
      reply = pipe::zero_reply("");
      reply.diagnostic_page = pipe::Page{
          pipe::Snapshot{true, false,
                         R"({"schemaVersion":1,"event":"tunnelDiagnostic","timestampMs":)" +
                             std::to_string(kNowMs - 5000) + "}\n"},
          common::new_uuid_v4(), std::nullopt};
    }
    return reply;
  };
}

// Keeps the names in the order the reader yields them and drops the contents; a name stored twice
// would appear twice.
std::vector<std::string> member_names(const fs::path& zip) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] :
       diagnostics::testing::read_stored_zip(diagnostics::testing::read_whole(zip.string()))) {
    names.push_back(name);
  }
  return names;
}

bool has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(DiagnosticsCommandTest, RefusedBeforeAnythingIsCollected) {
  platform::testing::TempFolder folder;
  CommandRun two(folder.path());
  // Two words are refused with the usage line before the profile folder or the service matters.
  EXPECT_EQ(two.run({"a.zip", "b.zip"}), 2);
  EXPECT_EQ(two.err, "Usage: ovrim diagnostics [output.zip]\n");

  CommandRun no_profile(folder.path());
  no_profile.profile_known = false;
  // Without an argument the command needs the profile folder for its default path; when that
  // lookup fails it asks for a path and does not pick another place.
  EXPECT_EQ(no_profile.run({}), 2);
  EXPECT_EQ(no_profile.err, "Specify an output ZIP path.\n");

  for (const CommandRun* run : {&two, &no_profile}) {
    EXPECT_EQ(run->out, "");
    EXPECT_EQ(run->collections, 0);
    EXPECT_TRUE(run->service.commands.empty());
  }
  // Neither refusal may leave a file behind, not even a partly written one.
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST(DiagnosticsCommandTest, DefaultPathLandsInDownloadsAndHoldsTheServiceJournal) {
  platform::testing::TempFolder folder;
  fs::create_directories(folder.path() / "Downloads");
  CommandRun run(folder.path());
  serve_journal(run.service);
  EXPECT_EQ(run.run({}), 0);
  // The name is built from the clock in milliseconds, here OvrimVPN-diagnostics-1765000000123.zip.
  const fs::path expected =
      folder.path() / "Downloads" / ("OvrimVPN-diagnostics-" + std::to_string(kNowMs) + ".zip");
  EXPECT_EQ(run.out, "partial: " + platform::path_text(expected) + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.revealed, std::vector<fs::path>{expected});
  ASSERT_TRUE(fs::is_regular_file(expected));
  const auto names = member_names(expected);
  EXPECT_TRUE(has(names, "helper.jsonl"));
  EXPECT_TRUE(has(names, "interfaces.json"));
  // The journal is fetched with other commands, so exactly one "status" shows that the service's
  // state is asked for once per export.
  EXPECT_EQ(std::count(run.service.commands.begin(), run.service.commands.end(), "status"), 1);

  // A run one millisecond later writes a second file beside the first.
  run.clock.advance(std::chrono::milliseconds(1));
  // Output is appended across runs, so the first run's line is dropped here.
  run.out.clear();
  EXPECT_EQ(run.run({}), 0);
  // Two entries prove that the name ending in 1765000000124 did not replace the first archive.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(folder.path() / "Downloads"), fs::directory_iterator()),
      2);
}

#ifndef _WIN32
// Hands the archive to Python's zipfile, which shares no code with the writer; testzip() checks
// the CRC of the members. Standard error is merged into the result, so a Python failure appears in
// the test's message. Both paths stand in single quotes in the shell command and must not contain
// one themselves.
std::string read_with_python(const fs::path& zip, const fs::path& scratch) {
  const fs::path script = scratch / "read.py";
  // The stream is a temporary, closed and flushed at the end of this statement, so the script is
  // complete before Python starts.
  std::ofstream(script) << "import sys, zipfile\n"
                           "z = zipfile.ZipFile(sys.argv[1])\n"
                           "assert z.testzip() is None\n"
                           "print(sorted(z.namelist()))\n"
                           "sys.stdout.write(z.read('helper.jsonl').decode())\n";
  return testing::run_command("python3 '" + script.string() + "' '" + zip.string() + "' 2>&1")
      .output;
}

TEST(DiagnosticsCommandTest, ArchiveReadsBackWithAnIndependentReader) {
  platform::testing::TempFolder folder;
  CommandRun run(folder.path());
  serve_journal(run.service);
  const fs::path zip = folder.path() / "out.zip";
  ASSERT_EQ(run.run({platform::path_text(zip)}), 0);
  const std::string listing = read_with_python(zip, folder.path());
  // Python prints the names as a list of quoted strings, hence the single quotes in the searched
  // text.
  EXPECT_NE(listing.find("'helper.jsonl'"), std::string::npos) << listing;
  EXPECT_NE(listing.find("'manifest.json'"), std::string::npos) << listing;
  EXPECT_NE(listing.find(R"("event":"tunnelDiagnostic")"), std::string::npos) << listing;
}
#endif

TEST(DiagnosticsCommandTest, AnOptionWordIsAFileNameAndRelativePathsPrintAsGiven) {
  platform::testing::TempFolder folder;
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process, so it is restored straight after the run,
  // before any check, to keep later tests unaffected.
  fs::current_path(folder.path());
  CommandRun run(folder.path());
  const int status = run.run({"--json"});
  fs::current_path(before);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(run.out, "partial: --json\n");
  // Finding the file here shows that the relative name was resolved against the working folder,
  // although the output line repeats it as typed.
  EXPECT_TRUE(fs::is_regular_file(folder.path() / "--json"));
  // The service was stopped: its absence is recorded inside the archive, not as a failure.
  EXPECT_EQ(run.err, "");
}

TEST(DiagnosticsCommandTest, FailuresAndTheirStatuses) {
  platform::testing::TempFolder folder;
  CommandRun collection(folder.path());
  collection.collection_fails = true;
  EXPECT_EQ(collection.run({platform::path_text(folder.path() / "a.zip")}), 1);
  EXPECT_EQ(collection.err, "Diagnostic export failed; destination was preserved.\n");
  EXPECT_FALSE(fs::exists(folder.path() / "a.zip"));

  CommandRun unwritable(folder.path());
  // The folder "missing" is never created, so the real writer has nowhere to put the file; the
  // message is the same as for a failed collection.
  EXPECT_EQ(unwritable.run({platform::path_text(folder.path() / "missing" / "a.zip")}), 1);
  EXPECT_EQ(unwritable.err, "Diagnostic export failed; destination was preserved.\n");

  for (const CommandRun* run : {&collection, &unwritable}) {
    EXPECT_EQ(run->out, "");
    EXPECT_TRUE(run->revealed.empty());
  }

  CommandRun hidden(folder.path());
  // Opening the folder is a courtesy after the archive is saved: its failure adds a line to the
  // error stream but keeps status 0 and the normal output.
  hidden.reveal_result = common::make_error("storageUnavailable");
  EXPECT_EQ(hidden.run({platform::path_text(folder.path() / "b.zip")}), 0);
  EXPECT_EQ(hidden.out, "partial: " + platform::path_text(folder.path() / "b.zip") + "\n");
  EXPECT_EQ(hidden.err, "The ZIP was saved, but its folder could not be opened.\n");
}

TEST(DiagnosticsCommandTest, StatusWordComesFromTheWriter) {
  // `written` is the JSON the replaced writer returns and `line` the output expected for it. A
  // status that is not text (7), or a document that is not an object, falls back to "saved".
  struct Case {
    const char* written;
    const char* line;
  };
  const std::vector<Case> cases = {
      {R"({"status":"saved"})", "saved: x.zip\n"},
      {R"({"status":"partial"})", "partial: x.zip\n"},
      {R"({"status":7})", "saved: x.zip\n"},
      {R"(["partial"])", "saved: x.zip\n"},
  };
  platform::testing::TempFolder folder;
  for (const auto& c : cases) {
    CommandRun run(folder.path());
    // Writes no file, so the printed word can come only from the returned JSON. Capturing `c` by
    // reference is enough because the run ends within the same loop pass.
    run.setup.write_bundle = [&c](diagnostics::ExportInput, const fs::path&) {
      return common::Result<json::Value>(*json::parse(c.written));
    };
    EXPECT_EQ(run.run({"x.zip"}), 0);
    EXPECT_EQ(run.out, c.line);
  }
}

}  // namespace
}  // namespace ovrim::cli
