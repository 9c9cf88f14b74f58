#pragma once
// The routing core's status lines on standard output: ASCII, one line feed, one write per line,
// at most 62 bytes before the line feed. The service reads them to learn how the start went.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace ovrim::routing_core {

inline constexpr std::string_view kEngineVersion = "1.14.0-ovrim.3";

inline constexpr std::string_view kStageCoreEntry = "coreEntry";
inline constexpr std::string_view kStageCoreConfig = "coreConfig";
inline constexpr std::string_view kStageCoreCreate = "coreCreate";
inline constexpr std::string_view kStageCoreStart = "coreStart";

inline constexpr std::size_t kMaxLineBytes = 62;

// Where status lines go. `write_line` takes the line without its line feed and writes it with
// the line feed in one write; write errors are ignored (the service then sees the core end).
class LineOutput {
 public:
  virtual ~LineOutput() = default;
  virtual void write_line(std::string_view line) = 0;
};

// The process's standard output.
class StandardOutput final : public LineOutput {
 public:
  void write_line(std::string_view line) override;

 private:
  std::mutex mutex_;
};

std::string stage_line(std::string_view token);
std::string diag_line(std::string_view stage, std::int64_t code, std::int64_t value);
std::string failure_line(std::string_view kind, std::string_view stage, std::int64_t code);

}  // namespace ovrim::routing_core
