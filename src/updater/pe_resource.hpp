#pragma once
// Reads one resource out of a Windows program file without loading it: the PE headers, the
// section table and the resource directory are walked with bounded reads, so nothing of the
// program runs and a large file is never held in memory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ovrim::updater {

inline constexpr std::uint32_t kResourceTypeRcData = 10;

// The bytes of the resource of `type` and numeric `id` (first language found), when the file is
// a well-formed PE image that has it and its size is 1 to `max_bytes`. nullopt otherwise.
std::optional<std::string> read_pe_resource(const std::filesystem::path& program,
                                            std::uint32_t type, std::uint32_t id,
                                            std::uint32_t max_bytes);

}  // namespace ovrim::updater
