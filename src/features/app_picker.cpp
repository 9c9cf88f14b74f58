/*
 * Runs the picker script in a child PowerShell process and turns its exit code and standard output
 * into a choice, a cancel or an error. run_app_picker builds the child's program, environment and
 * arguments with the helpers, starts it, drains both output pipes, waits for the end and only then
 * judges the output. It blocks its thread while the dialog is open, so it does not belong on an
 * event loop.
 */
#include "features/app_picker.hpp"

#include <array>
#include <thread>

#include "diagnostics/utf8_lossy.hpp"
#include "platform/app/app_path_probe.hpp"

namespace ovrim::features {
namespace {

// Everything the pipe gives until its writer closes it.
std::string read_to_end(platform::PipeEnd& pipe) {
  std::string out;
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    auto n = pipe.read(buffer);
    // A read error ends the loop just as the end of the pipe does; what was read so far is
    // returned.
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

}  // namespace

std::string picker_program_text(std::string_view system_root) {
  std::string program(system_root);
  if (!program.empty() && program.back() != '\\') program += '\\';
  program += kPickerProgramBelowSystemRoot;
  return program;
}

std::vector<std::string> picker_arguments() {
  // Windows Forms dialogs need the single-threaded apartment that -STA gives. The command is fixed
  // text, so the script needs no command-line quoting.
  return {"-NoLogo", "-NoProfile", "-NonInteractive",
          "-STA",    "-Command",   "& ([ScriptBlock]::Create($env:OVRIM_PICKER_SCRIPT))"};
}

platform::EnvironmentChanges picker_environment(std::optional<std::uint64_t> owner, bool russian,
                                                std::string_view own_path) {
  platform::EnvironmentChanges changes;
  changes.emplace_back("OVRIM_PICKER_SCRIPT", std::string(app_picker_script()));
  // Without an owner handle the dialog is modal to no window.
  changes.emplace_back("OVRIM_PICKER_OWNER",
                       owner ? std::optional<std::string>(std::to_string(*owner)) : std::nullopt);
  changes.emplace_back("OVRIM_PICKER_SELF", std::string(own_path));
  changes.emplace_back("OVRIM_PICKER_LANGUAGE", std::string(russian ? "ru" : "en"));
  return changes;
}

PickerSystem system_picker_system() {
  PickerSystem system;
  system.system_root = platform::system_root_variable;
  system.own_executable = platform::own_executable_text;
  system.program_file = platform::program_file;
  return system;
}

common::Result<std::optional<std::string>> run_app_picker(const PickerSystem& system,
                                                          std::optional<std::uint64_t> owner,
                                                          bool russian) {
  const auto root = system.system_root();
  if (!root) return common::make_error("missing SystemRoot");
  const auto own = system.own_executable();
  if (!own) return common::make_error("own path unavailable");
  platform::ChildSpec spec;
  spec.program = system.program_file(picker_program_text(*root));
  spec.environment = picker_environment(owner, russian, *own);
  auto child = platform::spawn_child(spec, picker_arguments());
  if (!child) return common::make_error("app picker not started");
  // The child gets end of input at once instead of a pipe that stays open.
  child->input().close();
  std::string errors;
  // Both pipes are drained at the same time; reading one after the other could hang, with the
  // child blocked on a full pipe and this side waiting on the other.
  std::thread error_reader([&] { errors = read_to_end(child->error_output()); });
  const std::string output = read_to_end(child->output());
  error_reader.join();
  platform::WaitResult waited;
  // An hour passing only starts another wait, which is how the dialog can stay open without a
  // limit.
  do {
    waited = child->wait(std::chrono::hours(1));
  } while (waited.outcome == platform::WaitOutcome::kTimedOut);
  const auto code = child->exit_code();
  if (waited.outcome != platform::WaitOutcome::kEnded || !code || *code != 0) {
    return common::make_error("app picker failed");
  }
  // Lossy decoding replaces invalid bytes, so any difference from the input means the output was
  // not valid UTF-8.
  if (diagnostics::decode_utf8_lossy(output) != output) {
    return common::make_error("app picker output not UTF-8");
  }
  // Empty output after a clean exit is a cancel, a success without a path, so the caller does not
  // open its fallback dialog.
  if (output.empty()) return std::optional<std::string>();
  return std::optional<std::string>(output);
}

}  // namespace ovrim::features
