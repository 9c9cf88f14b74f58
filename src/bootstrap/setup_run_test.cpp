/*
 * Drives run_setup() against an in-memory system and compares the exit code and the exact order of
 * calls. FakeSystem takes its answers from public fields set before the run and appends the
 * notable calls to one list, so a missing, extra or misplaced step gives a different list. Files
 * live in a map that the fake reads back in blocks, which lets the real digest check run on them.
 * One test follows an elevated silent run in detail, and a table covers the other outcomes.
 */
#include "bootstrap/setup_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace ovrim::bootstrap {
namespace {

namespace fs = std::filesystem;

// A system in memory that records what the run did.
class FakeSystem final : public SetupSystem {
 public:
  // Together with is_elevated, the /S makes the default a run without boxes.
  std::optional<std::string> arguments = "/S /UPDATE /D=C:\\Program Files\\OvrimVPN";
  bool is_elevated = true;
  bool answer_ok = true;
  bool folder_is_plain = true;
  bool fail_create = false;
  bool corrupt_written = false;
  InstallerRun run{InstallerRun::Outcome::kExited, 0};

  // Writes, reads and the plain-folder test leave no entry here, so expected lists omit them.
  std::vector<std::string> calls;
  std::map<fs::path, std::vector<std::uint8_t>> files;
  std::set<fs::path> folders;
  std::string created_sddl;
  std::string ran_arguments;
  // Sampled inside run_installer(), because the file is closed again by the time run_setup()
  // returns.
  bool checked_open_while_running = false;

  std::optional<std::string> argument_string() override { return arguments; }
  bool elevated() override { return is_elevated; }
  // The low ten bits are 0x09, which selects the English texts.
  std::uint16_t ui_language() override { return 0x0409; }
  bool confirm(const SetupTexts&) override {
    calls.push_back("confirm");
    return answer_ok;
  }
  void show_failure(const SetupTexts&) override { calls.push_back("failure box"); }
  std::optional<fs::path> base_folder(bool elevated) override {
    return elevated ? fs::path("/ProgramData") : fs::path("/Temp");
  }
  std::optional<std::string> user_sid() override { return "S-1-5-21-7"; }
  void random_bytes(std::span<std::uint8_t, 16> out) override {
    // Fixed bytes make the folder name predictable: it ends in ab sixteen times.
    std::fill(out.begin(), out.end(), 0xAB);
  }
  bool create_folder(const fs::path& folder, const std::string& sddl) override {
    // Recorded before the possible failure, so a refused creation still appears in the list, with
    // no remove folder after it.
    calls.push_back("create folder");
    if (fail_create) return false;
    created_sddl = sddl;
    folders.insert(folder);
    return true;
  }
  bool is_plain_folder(const fs::path&) override { return folder_is_plain; }
  void remove_tree(const fs::path& folder) noexcept override {
    calls.push_back("remove folder");
    folders.erase(folder);
    std::erase_if(files, [&](const auto& f) { return f.first.parent_path() == folder; });
  }
  bool write_new_file(const fs::path& file, std::span<const std::uint8_t> bytes) override {
    files[file].assign(bytes.begin(), bytes.end());
    // Flips one bit in the middle byte, index 100000 for kCarried, so the size stays the same and
    // only the content differs.
    if (corrupt_written) files[file][bytes.size() / 2] ^= 1;
    return true;
  }
  bool open_for_check(const fs::path& file) override {
    open_file_ = file;
    offset_ = 0;
    calls.push_back("open check");
    return true;
  }
  std::optional<std::size_t> read_checked(std::span<std::uint8_t> into) override {
    const auto& bytes = files.at(open_file_);
    // Gives 0 once the offset reaches the size, which ends the digest loop: 200000 bytes come as
    // three blocks of 65536, then 3392, then 0.
    const std::size_t n = std::min(into.size(), bytes.size() - offset_);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset_), n, into.begin());
    offset_ += n;
    return n;
  }
  void close_checked() noexcept override {
    calls.push_back("close check");
    // With the path cleared, the comparison in run_installer() would fail if the file were closed
    // before the run.
    open_file_.clear();
  }
  InstallerRun run_installer(const fs::path& file, const std::string& args, bool) override {
    calls.push_back("run");
    ran_arguments = args;
    checked_open_while_running = open_file_ == file && files.count(file) == 1;
    return run;
  }

 private:
  fs::path open_file_;
  std::size_t offset_ = 0;
};

// Longer than one read block, so the digest has to be built up over several reads.
const std::vector<std::uint8_t> kCarried = [] {
  std::vector<std::uint8_t> bytes(200000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  return bytes;
}();

TEST(SetupRun, ElevatedAndSilentRunsTheCheckedInstallerWithoutABox) {
  FakeSystem system;
  // A code other than 0, 1 or 1223 shows that the installer's own value is passed through.
  system.run.exit_code = 7;
  EXPECT_EQ(run_setup(system, kCarried), 7);
  EXPECT_EQ(system.ran_arguments, "/S /UPDATE /D=C:\\Program Files\\OvrimVPN");
  EXPECT_TRUE(system.checked_open_while_running)
      << "the checked file stays open until the installer ended";
  EXPECT_EQ(system.created_sddl, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  // The close has to come before the removal, and neither box may appear.
  EXPECT_EQ(system.calls, (std::vector<std::string>{"create folder", "open check", "run",
                                                    "close check", "remove folder"}));
  EXPECT_TRUE(system.folders.empty());
  EXPECT_TRUE(system.files.empty());
}

TEST(SetupRun, OutcomesByElevationAnswerAndFault) {
  using Outcome = InstallerRun::Outcome;
  // Each row puts the expected code and calls beside the settings that cause them. Lower-case /s
  // does not count as silent, and without an argument string even an elevated run gets the failure
  // box, since silence cannot be established.
  const struct {
    const char* name;
    std::optional<std::string> arguments;
    bool elevated;
    bool ok;
    bool fail_create;
    bool plain;
    bool corrupt;
    Outcome outcome;
    int exit_code;
    std::vector<std::string> calls;
  } cases[] = {
      {"not elevated: the box comes even with /S",
       "/S",
       false,
       true,
       false,
       true,
       false,
       Outcome::kExited,
       0,
       {"confirm", "create folder", "open check", "run", "close check", "remove folder"}},
      {"elevated but not silent",
       "/s",
       true,
       true,
       false,
       true,
       false,
       Outcome::kExited,
       0,
       {"confirm", "create folder", "open check", "run", "close check", "remove folder"}},
      {"box declined: nothing written",
       "",
       false,
       false,
       false,
       true,
       false,
       Outcome::kExited,
       1223,
       {"confirm"}},
      {"consent prompt declined",
       "",
       false,
       true,
       false,
       true,
       false,
       Outcome::kDeclined,
       1223,
       {"confirm", "create folder", "open check", "run", "close check", "remove folder"}},
      {"the installer could not start",
       "",
       false,
       true,
       false,
       true,
       false,
       Outcome::kFailed,
       1,
       {"confirm", "create folder", "open check", "run", "close check", "remove folder",
        "failure box"}},
      {"no argument string",
       std::nullopt,
       true,
       true,
       false,
       true,
       false,
       Outcome::kExited,
       1,
       {"failure box"}},
      {"the folder exists: nothing removed",
       "",
       false,
       true,
       true,
       true,
       false,
       Outcome::kExited,
       1,
       {"confirm", "create folder", "failure box"}},
      {"a link in place of the folder",
       "",
       false,
       true,
       false,
       false,
       false,
       Outcome::kExited,
       1,
       {"confirm", "create folder", "remove folder", "failure box"}},
      {"a changed file is never started",
       "",
       false,
       true,
       false,
       true,
       true,
       Outcome::kExited,
       1,
       {"confirm", "create folder", "open check", "close check", "remove folder", "failure box"}},
      {"elevated and silent: no failure box",
       "/P",
       true,
       true,
       false,
       true,
       true,
       Outcome::kExited,
       1,
       {"create folder", "open check", "close check", "remove folder"}},
  };
  for (const auto& c : cases) {
    FakeSystem system;
    system.arguments = c.arguments;
    system.is_elevated = c.elevated;
    system.answer_ok = c.ok;
    system.fail_create = c.fail_create;
    system.folder_is_plain = c.plain;
    system.corrupt_written = c.corrupt;
    // The installer's own code is 0, so an expected 1 or 1223 has to come from run_setup().
    system.run = {c.outcome, 0};
    EXPECT_EQ(run_setup(system, kCarried), c.exit_code) << c.name;
    EXPECT_EQ(system.calls, c.calls) << c.name;
    // A refused creation puts no folder in the set, so there is no cleanup to verify.
    if (!c.fail_create) {
      EXPECT_TRUE(system.folders.empty()) << c.name;
    }
    // More than one call means the run got past the box; with the creation not refused, there is
    // an access list to compare, here with the user's SID in a third entry.
    if (!c.elevated && c.calls.size() > 1 && !c.fail_create) {
      EXPECT_EQ(system.created_sddl, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-7)")
          << c.name;
    }
  }
}

}  // namespace
}  // namespace ovrim::bootstrap
