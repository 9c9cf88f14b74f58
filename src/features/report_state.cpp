/*
 * Turns the report queue's state into JSON text and back, and moves that text to and from disk.
 * Loading reads the file, hands its bytes to the parser and puts a fresh state in place of
 * whatever cannot be accepted, so a caller gets a usable state but no word that the old one was
 * dropped. Saving prepares the folder first, then writes the serialized text in one atomic step.
 * The writer and the parser must agree on key names and types, since a missing or mistyped key
 * rejects the whole text.
 */
#include "features/report_state.hpp"

#include <limits>
#include <span>
#include <system_error>

#include "common/uuid.hpp"
#include "platform/files.hpp"
#include "platform/nofollow_files.hpp"
#include "platform/user_private_dir.hpp"

namespace ovrim::features {

namespace json = common::json;
namespace fs = std::filesystem;

namespace {

// A value that is not an object and a key that is absent both give null, so callers need one
// check.
const json::Value* member(const json::Value& object, std::string_view key) {
  return object.is_object() ? object.find(key) : nullptr;
}

std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
  const auto* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::optional<std::uint64_t> unsigned_member(const json::Value& object, std::string_view key) {
  const auto* v = member(object, key);
  if (v == nullptr || !v->is_unsigned()) return std::nullopt;
  return v->as_unsigned();
}

std::optional<PendingReport> parse_pending(const json::Value& entry) {
  const auto created = unsigned_member(entry, "created");
  const auto* action = member(entry, "action");
  if (!created || action == nullptr || !action->is_object()) return std::nullopt;
  return PendingReport{*created, *action};
}

}  // namespace

ReportState fresh_report_state() {
  ReportState state;
  state.installation = common::format_uuid(common::new_uuid_v4());
  return state;
}

std::string report_state_json(const ReportState& state) {
  std::string text;
  json::StringWriter w(text);
  w.begin_object();
  w.key("installation").string(state.installation);
  w.key("subject").string(state.subject);
  w.key("daily").unsigned_integer(state.daily);
  w.key("budget_day").unsigned_integer(state.budget_day);
  w.key("count").unsigned_integer(state.count);
  w.key("failure").string(state.failure);
  w.key("queue").begin_array();
  for (const auto& pending : state.queue) {
    w.begin_object();
    w.key("created").unsigned_integer(pending.created);
    w.key("action");
    json::write_value_sorted(w, pending.action);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return text;
}

std::optional<ReportState> parse_report_state(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  ReportState state;
  auto installation = text_member(*doc, "installation");
  auto subject = text_member(*doc, "subject");
  const auto daily = unsigned_member(*doc, "daily");
  const auto budget_day = unsigned_member(*doc, "budget_day");
  const auto count = unsigned_member(*doc, "count");
  auto failure = text_member(*doc, "failure");
  const auto* queue = member(*doc, "queue");
  // The count is compared while still 64 bits wide: 4294967295 passes, whereas 4294967296 would
  // turn into 0 in the cast below.
  if (!installation || !subject || !daily || !budget_day || !count || !failure ||
      *count > std::numeric_limits<std::uint32_t>::max() || queue == nullptr ||
      !queue->is_array()) {
    return std::nullopt;
  }
  // One bad entry rejects the whole state rather than being skipped, so load_report_state then
  // starts over with an empty queue and a new identifier.
  for (const auto& entry : queue->as_array()) {
    auto pending = parse_pending(entry);
    if (!pending) return std::nullopt;
    state.queue.push_back(std::move(*pending));
  }
  state.installation = std::move(*installation);
  state.subject = std::move(*subject);
  state.daily = *daily;
  state.budget_day = *budget_day;
  state.count = static_cast<std::uint32_t>(*count);
  state.failure = std::move(*failure);
  return state;
}

ReportState load_report_state(const fs::path& file) {
  // Both the reported size and the bytes read must stay below the bound: 599999 bytes are
  // accepted, 600000 are not.
  const auto read = platform::read_file_nofollow(file, kMaxReportStateBytes);
  if (!read || !read->attributes.is_regular_file() ||
      read->attributes.size >= kMaxReportStateBytes || read->bytes.size() >= kMaxReportStateBytes) {
    // Nothing is written here, so until a caller saves, each load of an absent file gives a
    // different identifier.
    return fresh_report_state();
  }
  auto state = parse_report_state(read->bytes);
  return state ? std::move(*state) : fresh_report_state();
}

common::Status save_report_state(const ReportState& state, const fs::path& file) {
  const fs::path folder = file.parent_path();
  std::error_code ec;
  // Only the parents are made here; the last folder is left to the next call, which creates it
  // private to the user.
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return common::make_error("storageUnavailable");
  if (auto made = platform::create_user_private_directory(folder); !made) return made;
  const std::string text = report_state_json(state);
  return platform::write_atomic(
      file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace ovrim::features
