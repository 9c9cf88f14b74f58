#pragma once
// Where the machine's filtering engine does not run in the kernel (the Linux stand-in), the routing
// core asks it before each connect of its direct sockets, as the platform would decide for them:
// the committed filters, and the filters of every running process's dynamic sessions (split-guard
// grants among them), evaluated for this program and its user. On Windows the platform enforces
// its filters itself and nothing is installed.

namespace ovrim::routing_core {

// Installs the check for the engine's system dialers; called once before the engine starts.
void install_machine_connect_check();

}  // namespace ovrim::routing_core
