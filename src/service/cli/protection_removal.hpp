#pragma once
// Removing session protection from the filtering engine when the product is uninstalled.

#include <memory>

#include "service/cli/setup_context.hpp"

namespace ovrim::service {

// In one transaction of a persistent engine session: every filter of the armed set and the
// protection sublayer, each one that is not there counting as removed; then commit. The set is
// removed whether or not its marker filter is still there, so filters that lost their marker do
// not outlive the product. Any failure aborts the transaction and is one failure.
std::shared_ptr<ProtectionRemoval> filtering_protection_removal();

}  // namespace ovrim::service
