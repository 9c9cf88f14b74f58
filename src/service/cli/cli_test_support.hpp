#pragma once
// Helpers shared by the tests of the setup verbs: a console and a journal that keep what they
// are given, and a context whose clock only moves when a verb sleeps.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "platform/running_executable.hpp"
#include "service/cli/setup_context.hpp"
#include "service/startup.hpp"

namespace ovrim::service::testing {

struct CapturedConsole {
  std::string out;
  std::string err;
  Console console() {
    return Console{[this](std::string_view text) { out += text; },
                   [this](std::string_view text) { err += text; }};
  }
};

class RecordingJournal final : public SetupJournal {
 public:
  void open() override { ++opened; }
  void submit(connection::journal::ServiceEvent record) override {
    records.push_back(std::move(record));
  }
  void flush() override { ++flushes; }

  int opened = 0;
  int flushes = 0;
  std::vector<connection::journal::ServiceEvent> records;
};

// This machine's context with the console, journal, clock and sleep of the test: a sleep is
// recorded and moves the clock, nothing waits.
struct TestSetup {
  CapturedConsole output;
  std::shared_ptr<RecordingJournal> journal = std::make_shared<RecordingJournal>();
  common::ManualClock clock;
  std::vector<std::chrono::milliseconds> sleeps;
  SetupContext context;

  TestSetup() : context(system_setup_context()) {
    context.console = output.console();
    context.journal = journal;
    context.clock = &clock;
    context.sleep = [this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      clock.advance(d);
    };
  }
  TestSetup(const TestSetup&) = delete;
  TestSetup& operator=(const TestSetup&) = delete;
};

// The service program of this build: apps/<program> in the build folder that holds the test.
inline std::optional<std::filesystem::path> built_service_program() {
  const auto self = platform::running_executable_path();
  if (!self) return std::nullopt;
  for (auto folder = self->parent_path(); folder.has_relative_path();
       folder = folder.parent_path()) {
    const auto program = folder / "apps" / std::string(kServiceProgramFile);
    if (std::filesystem::exists(program)) return program;
  }
  return std::nullopt;
}

}  // namespace ovrim::service::testing
