#pragma once
// Hex helpers for the tests of this room.

#include "engine/wireguard/test_hex.hpp"

namespace ovrim::engine::tls13::test {

using wireguard::test::hex;
using wireguard::test::unhex;

}  // namespace ovrim::engine::tls13::test
