/*
 * Looks up a name before adding under it, so the collection map keeps one record per source and
 * the entry list one entry per name.
 */
#include "diagnostics/export_state.hpp"

#include <algorithm>
#include <utility>

namespace ovrim::diagnostics {

namespace json = common::json;

// A collection that is not an object is replaced by an empty one first.
void set_collection_record(ExportInput& input, std::string_view source, json::Value record) {
  if (!input.collection.is_object()) input.collection = json::Value::make_object({});
  auto& members = input.collection.as_object();
  for (auto& member : members) {
    if (member.key_view() == source) {
      member.value = std::move(record);
      return;
    }
  }
  members.push_back(json::Member{common::WipingString(source), std::move(record)});
}

const json::Value* collection_record(const ExportInput& input, std::string_view source) {
  return input.collection.find(source);
}

// Erasing comes first because the name is moved into the new entry afterwards; a replaced entry
// loses its old position.
void replace_entry(ExportInput& input, std::string name, std::string bytes) {
  std::erase_if(input.entries, [&](const ExportEntry& e) { return e.name == name; });
  input.entries.push_back(ExportEntry{std::move(name), std::move(bytes)});
}

}  // namespace ovrim::diagnostics
