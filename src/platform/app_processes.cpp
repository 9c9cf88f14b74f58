/*
 * Finds the running instances of a program file in one process snapshot. The cheap name comparison
 * picks candidates, and each is then opened and its image path checked, since unrelated programs
 * can share a file name. Handles of matches move into the result, while the others close as the
 * loop goes on.
 */
#include "platform/app_processes.hpp"

#include "platform/process_info.hpp"
#include "platform/product_folders.hpp"

namespace ovrim::platform {

namespace {

constexpr std::string_view kAppCloseFailed = "appCloseFailed";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares the path text first and asks for file identity only when the spellings differ, as they
// can for two names of one file. An unreadable image path counts as no match.
bool image_matches(ProcessHandle& process, const std::filesystem::path& program,
                   const std::string& program_text) {
  const auto image = process.image_path();
  if (!image) return false;
  if (equals_ignoring_ascii_case(*image, program_text)) return true;
  return same_file(path_from_text(*image), program);
}

}  // namespace

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Folding ASCII case keeps the length, so texts of different sizes cannot be equal.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

common::Result<std::vector<FoundProcess>> find_app_processes(const std::filesystem::path& program,
                                                             std::uint32_t access,
                                                             const LineSink& errors) {
  auto snapshot = snapshot_processes();
  if (!snapshot) {
    errors("list running processes: Win32 error " + std::to_string(snapshot.error()));
    return common::make_error(kAppCloseFailed, "no process snapshot");
  }
  const std::string program_text = path_text(program);
  const std::string file_name = path_text(program.filename());
  const std::uint32_t own_pid = current_process_id();
  std::vector<FoundProcess> found;
  for (const auto& entry : *snapshot) {
    if (entry.pid == own_pid || !equals_ignoring_ascii_case(entry.exe_name, file_name)) continue;
    auto opened = open_process(entry.pid, access);
    if (opened) {
      if (image_matches(*opened, program, program_text)) {
        found.push_back({entry.pid, std::move(*opened)});
      }
      continue;
    }
    // A process that has gone since the snapshot is no failure; one that is there but cannot be
    // opened as asked is, when it runs the program.
    if (opened.error() == kErrorInvalidParameter) continue;
    // The second attempt asks for less access, just to learn whether the refused process runs the
    // program. A namesake running another file is passed over, while a match ends the search with
    // the error of the first attempt.
    auto limited = open_process(entry.pid, kProcessQueryLimitedInformation);
    if (limited && image_matches(*limited, program, program_text)) {
      errors("open the app (process " + std::to_string(entry.pid) + "): Win32 error " +
             std::to_string(opened.error()));
      return common::make_error(kAppCloseFailed, "process cannot be opened");
    }
  }
  return found;
}

}  // namespace ovrim::platform
