#pragma once
// The system resolver's cache.

namespace ovrim::platform {

// Empties the system's DNS resolver cache, so that names resolved through a tunnel that is gone
// are looked up again. Windows: DnsFlushResolverCache from the dnsapi.dll of the system folder,
// silently skipped when the library or the function is missing. The Linux stand-in machine has no
// resolver cache of its own, so there is nothing to empty.
void flush_dns_cache();

}  // namespace ovrim::platform
