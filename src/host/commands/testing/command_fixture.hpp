#pragma once
// A host whose run_command seam is the real command table, with shell seams that record what they
// are asked to open and start.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/commands/host_commands.hpp"
#include "host/core/testing/host_fixture.hpp"
#include "platform/protected_dir.hpp"
#include "platform/shell/shell_actions.hpp"

namespace ovrim::host::testing {

// Opens are recorded and answered with `open_answer`; elevated starts are recorded and answered
// with `elevation_error` when it is set, else run by the platform's own (the Linux stand-in runs
// the program as root).
struct RecordingShell {
  std::mutex mutex;
  std::vector<std::string> opened;
  struct Start {
    std::string file;
    std::string parameters;
    int show = -1;
  };
  std::vector<Start> started;
  std::intptr_t open_answer = 42;
  std::optional<platform::Win32Error> elevation_error;
  std::optional<std::filesystem::path> folder;  // none: "storageUnavailable"
  // Unset: the platform's own test.
  std::optional<bool> protected_answer = true;
  std::chrono::milliseconds setup_wait = kSetupWait;

  std::vector<std::string> opens() {
    std::lock_guard lock(mutex);
    return opened;
  }
  std::vector<Start> starts() {
    std::lock_guard lock(mutex);
    return started;
  }

  ShellSeams seams() {
    ShellSeams s;
    s.shell_open = [this](std::string_view target) {
      std::lock_guard lock(mutex);
      opened.emplace_back(target);
      return open_answer;
    };
    s.run_elevated = [this](const std::filesystem::path& file, std::string_view parameters,
                            int show) -> platform::SysResult<platform::ProcessHandle> {
      {
        std::lock_guard lock(mutex);
        started.push_back({file.string(), std::string(parameters), show});
        if (elevation_error) return platform::Win32Failure{*elevation_error};
      }
      return platform::run_elevated(file, parameters, show);
    };
    s.installation_folder = [this]() -> common::Result<std::filesystem::path> {
      if (!folder) return common::make_error("storageUnavailable");
      return *folder;
    };
    s.verify_protected_path = [this](const std::filesystem::path& path) -> common::Status {
      if (!protected_answer) return platform::verify_protected_path(path);
      if (*protected_answer) return {};
      return common::make_error("permissionDenied");
    };
    s.setup_wait = setup_wait;
    return s;
  }
};

template <class Base>
class CommandFixture : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (::testing::Test::HasFatalFailure()) return;
    rebuild(Base::initial_state());
  }

  virtual account::BackendOptions backend_options() { return {}; }

  CommandContext command_context() {
    CommandContext context;
    context.shell = shell_.seams();
    context.feed = feed_;
    return context;
  }

  // A new host from `state` whose commands are the real table (seams as they stand now).
  void rebuild(HostState state) {
    HostHooks h = this->host_->hooks();
    h.run_command = host_commands(command_context());
    auto sink = std::make_unique<RecordingSink>();
    this->sink_ = sink.get();
    auto host = make_host(this->context_.get_executor(), std::move(h), this->folder_,
                          std::move(state), std::move(sink), backend_options());
    ASSERT_TRUE(host.ok()) << host.code();
    this->host_ = std::move(host).value();
    this->cell_ = std::make_unique<HostCell>(this->host_);
  }

  // Runs one operation request through the admission and gives its end.
  common::Status command(std::string_view text) { return this->finish(this->operate(text)); }

  template <class Read>
  auto with_state(Read read) {
    std::lock_guard lock(this->host_->state_mutex);
    return read(this->host_->state);
  }

  RecordingShell shell_;
  UpdateFeed feed_;
};

}  // namespace ovrim::host::testing
