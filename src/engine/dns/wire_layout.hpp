#pragma once
// Where names sit inside the data of a record type, for reading and writing compressed names:
// "n" a name, "2" two bytes, "*" the rest. Only the types whose names may be compressed
// (RFC 1035 and RFC 3597) list names; every other type's data is opaque.

#include <cstdint>
#include <string_view>

#include "engine/dns/message.hpp"

namespace ovrim::engine::dns {

inline std::string_view data_layout(std::uint16_t type) {
  switch (type) {
    case kTypeNs:
    case kTypeCname:
    case kTypePtr:
      return "n";
    case kTypeMx:
      return "2n";
    case kTypeSoa:
      return "nn*";
    default:
      return "*";
  }
}

}  // namespace ovrim::engine::dns
