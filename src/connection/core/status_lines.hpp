#pragma once
// The routing core's status lines as the service reads them while it waits for readiness, the
// code word a failure maps to, and the phrases of its error output.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovrim::connection {

inline constexpr std::size_t kMaxStatusLines = 8;
inline constexpr std::size_t kMaxStatusLineBytes = 64;  // read per line; 63 plus the line feed
inline constexpr std::size_t kStatusReaderBuffer = 8192;
inline constexpr std::int32_t kErrorBadDb = 1009;

struct StatusLine {
  enum class Kind : std::uint8_t { kReady, kStage, kFailure, kParseFailure };
  Kind kind = Kind::kParseFailure;
  std::string stage;                  // kStage: the token; kFailure: the failure's stage
  std::optional<std::int32_t> error;  // kFailure: the Windows error, none for -1
  bool backend = false;               // kFailure: the back end failed
};

// One line as read, its line feed included.
StatusLine classify_status_line(std::string_view line);

// "windowsRegistryCorrupt", "adapterUnavailable" or "routingFailed".
std::string_view map_core_failure(std::string_view stage, std::optional<std::int32_t> error,
                                  bool backend);

// The code word of one line of the core's error output (lower-cased ASCII before the lookup).
std::string_view core_error_code(std::string_view line);

}  // namespace ovrim::connection
