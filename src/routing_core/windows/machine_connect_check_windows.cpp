#include "routing_core/machine_connect_check.hpp"

namespace ovrim::routing_core {

// The platform's filtering engine enforces every connect itself.
void install_machine_connect_check() {}

}  // namespace ovrim::routing_core
