// The Linux stand-in starts nothing at login, so there is no entry to remove; the installation
// folder must still be nameable, as on Windows.
#include "host/cleanup/uninstall_cleanup.hpp"
#include "platform/product_folders.hpp"

namespace ovrim::host {

common::Status remove_launch_at_login_entry() {
  auto programs = platform::install_dir();
  if (!programs) return std::move(programs).error();
  return {};
}

}  // namespace ovrim::host
