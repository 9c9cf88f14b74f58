#pragma once
// Paths that carried a successful connect, remembered in "successful-paths.json" in the routing
// folder so that the next connect tries them first. The file only speeds things up: a damaged
// file reads as empty and a failed write is ignored.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "connection/config/adapter_kind.hpp"

namespace ovrim::connection {

// One way of connecting: the back-end kind, the server side and the physical network.
struct Path {
  AdapterKind adapter = AdapterKind::wireGuardUserspace;
  std::string gateway;  // gateway identity, 64 hexadecimal characters
  std::string network;  // network identity of the uplink, 64 hexadecimal characters

  friend bool operator==(const Path&, const Path&) = default;
};

struct Success {
  Path path;
  std::uint64_t verified_at = 0;  // Unix seconds of the path's last successful connect

  friend bool operator==(const Success&, const Success&) = default;
};

inline constexpr std::string_view kSuccessfulPathsFile = "successful-paths.json";
inline constexpr std::size_t kMaxSuccessfulPaths = 16;
inline constexpr std::size_t kMaxSuccessfulPathsBytes = 16384;
inline constexpr std::uint64_t kSuccessFreshSeconds = 604799;  // one week less a second
inline constexpr std::size_t kIdentityLength = 64;

// Fresh at `now` when it lies at most 604799 s in the past; a record from the future is stale.
bool is_fresh(const Success& record, std::uint64_t now);

// Reads the file's bytes under the rules of the format; any fault gives nothing.
std::optional<std::vector<Success>> parse_successful_paths(std::string_view bytes);
// The compact array, keys in their fixed order.
std::string serialize_successful_paths(const std::vector<Success>& records);

// The check that the file is owned by and writable only by the system's administrators.
using ProtectedPathCheck = std::function<common::Status(const std::filesystem::path&)>;

// The records in file order; empty when the file fails the protection check, cannot be read,
// holds more than 16384 bytes or breaks any rule of the format. Never fails.
std::vector<Success> load_successful_paths(const std::filesystem::path& file,
                                           const ProtectedPathCheck& verify_protected_path);

// Drops `path` and every stale record from `remembered`, adds {path, now}, keeps the newest 16
// (a stable order, so the new record follows older ones of the same second) and replaces the file
// atomically. A failure leaves the old file and is not reported: the connect stands regardless.
void record_successful_path(const std::filesystem::path& file,
                            const std::vector<Success>& remembered, const Path& path,
                            std::uint64_t now);

}  // namespace ovrim::connection
