/*
 * Stands in for showing a file in a folder window by appending its absolute path to a text file
 * below the machine root, where it can be read back.
 */
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/shell_reveal.hpp"

namespace ovrim::platform {

RevealOutcome reveal_file_in_folder(const std::filesystem::path& file) {
  // C calls stop at the first NUL, so such a path would be checked under a shorter name than the
  // one given.
  if (file.native().find('\0') != std::string::npos) return RevealPathRefused{};
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(file, error);
  if (error) return RevealPathRefused{};
  const char* root = std::getenv("OVRIM_ROOT");
  if (root == nullptr || *root == '\0') return RevealFailed{kHresultFail};
  if (!std::filesystem::exists(absolute, error)) return RevealFailed{kHresultFileNotFound};
  const std::filesystem::path shell = std::filesystem::path(root) / "shell";
  // A failure here is not read from `error`; it shows up as a stream that did not open.
  std::filesystem::create_directories(shell, error);
  std::ofstream log(shell / "revealed.txt", std::ios::app);
  log << absolute.string() << "\n";
  // Flushing first lets the check below see a failed write, which buffering would otherwise hide
  // until the destructor.
  log.flush();
  if (!log) return RevealFailed{kHresultFail};
  return Revealed{};
}

}  // namespace ovrim::platform
