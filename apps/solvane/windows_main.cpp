// The setup bootstrapper: carries the installer, writes it into a new private folder, checks it and
// runs it with its own arguments (see bootstrap/setup_run.hpp).
#include <windows.h>

#include <cstddef>
#include <span>

#include "bootstrap/windows/setup_system_windows.hpp"

// The carried installer, placed in the program's read-only data when it is built.
extern "C" const unsigned char ovrim_carried_installer[];
extern "C" const unsigned char ovrim_carried_installer_end[];

int main() {
  // Nothing beside the program (a download folder) may supply a library it loads.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  const std::span<const unsigned char> carried(
      ovrim_carried_installer,
      static_cast<std::size_t>(ovrim_carried_installer_end - ovrim_carried_installer));
  ovrim::bootstrap::WindowsSetupSystem system;
  return ovrim::bootstrap::run_setup(system, carried);
}
