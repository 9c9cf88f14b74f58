/*
 * Ties a process id to the installed desktop app by checking the image path first, then the
 * protection of that program, and answers with the creation time.
 */
#include "updater/requester.hpp"

#include "platform/app_processes.hpp"
#include "platform/process_control.hpp"
#include "platform/product_folders.hpp"
#include "platform/protected_dir.hpp"
#include "updater/codes.hpp"

namespace ovrim::updater {

namespace {
#if defined(_WIN32)
constexpr const char* kDesktopAppFile = "quillet.exe";
#else
constexpr const char* kDesktopAppFile = "quillet";
#endif
}  // namespace

common::Result<std::uint64_t> identify_requester(std::uint32_t pid,
                                                 const std::filesystem::path& expected_program) {
  auto process = platform::open_process(pid, platform::kProcessQueryLimitedInformation);
  if (!process) return common::make_error(kUpdateFailed, "open process");
  const auto image = process->image_path();
  if (!image) return common::make_error(kPermissionDenied, "image path");
  const std::string expected = platform::path_text(expected_program);
  // The whole path has to match; only the case of ASCII letters may differ.
  if (image->size() != expected.size() || !platform::equals_ignoring_ascii_case(*image, expected)) {
    return common::make_error(kPermissionDenied, "not the installed desktop app");
  }
  // A matching path shows only where the program lies, so the program itself is checked too.
  if (auto ok = platform::verify_protected_path(expected_program); !ok) {
    return common::make_error(kPermissionDenied, "desktop app not protected");
  }
  // Read from the same opened process as the image path. Process ids are reused, and the rollback
  // compares this time to recognise the requester.
  const auto created = process->creation_time();
  if (!created) return common::make_error(kPermissionDenied, "creation time");
  return *created;
}

common::Result<std::uint64_t> identify_requester(std::uint32_t pid) {
  auto install = platform::install_dir();
  if (!install) return std::move(install).error();
  return identify_requester(pid, *install / kDesktopAppFile);
}

}  // namespace ovrim::updater
