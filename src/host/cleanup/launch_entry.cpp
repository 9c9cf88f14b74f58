/*
 * Switches launch at login off, with shell seams completed from an empty set.
 */
#include "host/cleanup/uninstall_cleanup.hpp"
#include "host/commands/shell_links.hpp"

namespace ovrim::host {

common::Status remove_launch_at_login_entry() {
  return set_launch_at_login(complete_shell_seams({}), false);
}

}  // namespace ovrim::host
