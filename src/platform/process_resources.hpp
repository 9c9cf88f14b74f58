#pragma once
// Resource readings of the calling process, for periodic health records. Each reading is absent
// when the system does not report it.

#include <cstdint>
#include <optional>

namespace ovrim::platform {

struct ProcessResources {
  std::optional<std::uint64_t> working_set_bytes;       // resident memory now
  std::optional<std::uint64_t> peak_working_set_bytes;  // the most resident memory so far
  std::optional<std::uint64_t> handle_count;            // open handles (descriptors on Linux)
};

ProcessResources read_process_resources();

}  // namespace ovrim::platform
