#include "platform/dns_cache.hpp"

namespace ovrim::platform {

// The simulated machine resolves names without a cache of its own.
void flush_dns_cache() {}

}  // namespace ovrim::platform
