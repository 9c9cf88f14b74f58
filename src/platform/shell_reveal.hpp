#pragma once
// Showing a saved file to the user: its folder opened in a file window with the file selected.
//
// Windows: the path made absolute (GetFullPathNameW), COM initialised on the calling thread as a
// single-threaded apartment with OLE 1 DDE off, SHParseDisplayName and then
// SHOpenFolderAndSelectItems with that one item; the item list is freed and COM uninitialised
// again, also when a step failed.
// Linux stand-in (no file window is ever opened): the absolute path is appended as one line to
// $OVRIM_ROOT/shell/revealed.txt; the call fails as the shell would when the file does not exist
// (HRESULT 0x80070002) and with E_FAIL when OVRIM_ROOT is unset or the line cannot be written.

#include <cstdint>
#include <filesystem>
#include <variant>

namespace ovrim::platform {

inline constexpr std::uint32_t kHresultFail = 0x80004005;
inline constexpr std::uint32_t kHresultFileNotFound = 0x80070002;

// The path could not be made absolute, or it holds a NUL character.
struct RevealPathRefused {};
// A step of the shell (or of COM's initialisation) failed with this code.
struct RevealFailed {
  std::uint32_t hresult = kHresultFail;
};
struct Revealed {};

using RevealOutcome = std::variant<Revealed, RevealPathRefused, RevealFailed>;

RevealOutcome reveal_file_in_folder(const std::filesystem::path& file);

}  // namespace ovrim::platform
