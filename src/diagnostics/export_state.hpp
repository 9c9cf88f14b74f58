#pragma once
// The export state handed from step to step of a diagnostics export, and the status words of a
// source's collection record.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace ovrim::diagnostics {

// One archive member before writing: its name at the root of the archive and its whole content.
struct ExportEntry {
  std::string name;
  std::string bytes;
};

struct ExportInput {
  std::vector<ExportEntry> entries;  // in the order the steps produced them; names unique
  // Source name -> that source's collection record (an object with at least "status").
  common::json::Value collection = common::json::Value::make_object({});
  common::json::Value state = common::json::Value::make_object({});
  std::uint64_t generatedAtMs = 0;
};

// Status words of collection records.
inline constexpr std::string_view kStatusCollected = "collected";
inline constexpr std::string_view kStatusTruncated = "truncated";
inline constexpr std::string_view kStatusPartial = "partial";
inline constexpr std::string_view kStatusAvailable = "available";
inline constexpr std::string_view kStatusUnavailable = "unavailable";
inline constexpr std::string_view kStatusNotFound = "notFound";
inline constexpr std::string_view kStatusExpired = "expired";
inline constexpr std::string_view kStatusTimeout = "timeout";
inline constexpr std::string_view kStatusPermissionDenied = "permissionDenied";

// Stores `record` under `source` in the collection map, replacing an earlier record.
void set_collection_record(ExportInput& input, std::string_view source, common::json::Value record);
// The record stored under `source`, or nullptr.
const common::json::Value* collection_record(const ExportInput& input, std::string_view source);

// Replaces every entry named `name` by one new entry at the end.
void replace_entry(ExportInput& input, std::string name, std::string bytes);

}  // namespace ovrim::diagnostics
