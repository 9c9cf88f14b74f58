#pragma once
// The Linux tables with a listing bound of the caller's choosing, so that tests can drive a
// listing past its bound with a handful of interfaces.

#include <cstddef>
#include <memory>

#include "platform/net/net_tables.hpp"

namespace ovrim::platform::net::linux_impl {

// Tables whose adapter listing fails with `kErrorBufferOverflow` once the kernel's answers to its
// dumps exceed `listing_bytes` in all.
std::unique_ptr<NetTables> make_linux_net_tables(std::size_t listing_bytes);

}  // namespace ovrim::platform::net::linux_impl
