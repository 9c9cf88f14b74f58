/*
 * Asks the platform layer to show the file and turns its outcome into a status, with separate
 * messages for a refused path and for a shell failure.
 */
#include "diagnostics/reveal_export.hpp"

#include <cstdio>
#include <variant>

#include "platform/shell_reveal.hpp"

namespace ovrim::diagnostics {

common::Status reveal_export(const std::filesystem::path& path) {
  const platform::RevealOutcome outcome = platform::reveal_file_in_folder(path);
  if (std::holds_alternative<platform::Revealed>(outcome)) return {};
  if (std::holds_alternative<platform::RevealPathRefused>(outcome)) {
    return common::make_error("storageUnavailable", "the path cannot be made absolute");
  }
  // "0x", eight digits and the terminator need 11 of these 16 bytes.
  char code[16];
  std::snprintf(code, sizeof code, "0x%08x", std::get<platform::RevealFailed>(outcome).hresult);
  return common::make_error(
      "storageUnavailable",
      std::string("Explorer could not reveal the diagnostic ZIP (").append(code).append(")"));
}

}  // namespace ovrim::diagnostics
