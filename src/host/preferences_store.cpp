// Loading and saving "preferences.json".
#include <algorithm>
#include <cstring>

#include "common/utf8.hpp"
#include "host/json_tree.hpp"
#include "host/preferences.hpp"

namespace ovrim::host {

namespace {

namespace json = common::json;

// A UTF-8 continuation byte has the top bits 10: 0x98 passes, 0x28 does not.
bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The bytes as UTF-8 text, each maximal invalid part replaced by one U+FFFD.
common::WipingString lossy_utf8(std::string_view bytes) {
  common::WipingString out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    // Stays 0 for a byte that cannot start a sequence: a stray continuation byte, 0xC0, 0xC1, or
    // 0xF5 and above.
    std::size_t need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 3;
      // Some lead bytes narrow the range of the second byte. 0xE0 and 0xF0 exclude overlong forms,
      // 0xED excludes surrogates (ED A0 80 would be U+D800), and 0xF4 excludes values above
      // U+10FFFF.
      if (b0 == 0xE0) low = 0xA0;
      if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 4;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;
    }
    // `len` counts the bytes that fit so far. F0 9F 98 followed by a quotation mark stops at 3 of
    // 4, and those three bytes become one U+FFFD.
    std::size_t len = need == 0 ? 0 : 1;
    if (len == 1 && i + 1 < bytes.size()) {
      const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
      if (b1 >= low && b1 <= high) {
        len = 2;
        while (len < need && i + len < bytes.size() &&
               continuation(static_cast<unsigned char>(bytes[i + len]))) {
          ++len;
        }
      }
    }
    if (need != 0 && len == need) {
      out.append(bytes.data() + i, len);
    } else {
      common::append_utf8(out, 0xFFFD);
    }
    // A byte that starts nothing has len 0, so the step must be at least 1 or the loop would never
    // end. The byte that broke a sequence is not skipped: it is examined next.
    i += std::max<std::size_t>(len, 1);
  }
  return out;
}

// kNone means the file's own key decides, not that routing is off. kBroken makes read_intact treat
// the file as damaged.
enum class Migration { kNone, kOff, kOn, kBroken };

// Only an explicit false counts as off; a missing value or one of another type, such as "no",
// counts as on.
bool boolean_or_true(const json::Value* v) { return v == nullptr || !v->is_bool() || v->as_bool(); }

// Country routing for a file written before it had its own key.
Migration migrate_country_routing(const json::Value& file) {
  // Presence is enough to stop here, so the schema and policy of such a file go unchecked. A value
  // of the wrong type is left for read_preferences to refuse.
  if (last_member(file, "countryRouting") != nullptr) return Migration::kNone;
  const json::Value* filtering = last_member(file, "filteringEnabled");
  const json::Value* schema = last_member(file, "policySchema");
  if (schema == nullptr) return boolean_or_true(filtering) ? Migration::kOn : Migration::kOff;
  if (!schema->is_unsigned() || schema->as_unsigned() != kPolicySchema) return Migration::kBroken;
  const json::Value* policy = last_member(file, "policy");
  const json::Value* rules = policy != nullptr ? last_member(*policy, "rules") : nullptr;
  if (rules == nullptr || !rules->is_array()) return Migration::kBroken;
  bool any_enabled = false;
  for (const auto& rule : rules->as_array()) {
    const json::Value* enabled = last_member(rule, "enabled");
    if (enabled == nullptr || !enabled->is_bool()) return Migration::kBroken;
    // The loop does not stop at the first enabled rule, so a malformed "enabled" further on still
    // marks the file as broken.
    any_enabled = any_enabled || enabled->as_bool();
  }
  // With no enabled rule, or no rules at all, routing is off even if "filteringEnabled" is true.
  if (!any_enabled) return Migration::kOff;
  return boolean_or_true(filtering) ? Migration::kOn : Migration::kOff;
}

// Reads an intact file, or nothing when it is damaged.
std::optional<Preferences> read_intact(std::string_view text, Language language) {
  auto parsed = parse_file_json(text);
  if (!parsed) return std::nullopt;
  WipedDocument document(std::move(*parsed));
  if (!document.get().is_object()) return std::nullopt;
  const Migration migration = migrate_country_routing(document.get());
  if (migration == Migration::kBroken) return std::nullopt;
  auto read = read_preferences(document.get(), language);
  if (!read) return std::nullopt;
  // Applied after the read, because without its key country_routing would hold the default, true.
  // The notice follows the routing and overrides a "routingNotice" in the file.
  if (migration != Migration::kNone) {
    read->country_routing = read->routing_notice = migration == Migration::kOn;
  }
  return std::move(*read);
}

// Keeps a damaged file's text in the recovery file (or moves the file there) and rebuilds.
Preferences recover_damaged(DataFolder& folder, std::string_view bytes, Language language) {
  // The repaired text serves both the copy and the rebuilding, so stray bytes inside one string
  // need not cost the other settings.
  const common::WipingString text = lossy_utf8(bytes);
  const std::string_view text_view(text.data(), text.size());
  common::SecretBytes copy;
  json::append_string(copy, text_view);
  bool kept = false;
  // The limit is checked on the quoted form, which can be much longer than the file: n quotation
  // marks become 2n + 2 bytes.
  if (copy.size() <= kMaxDataFileBytes) kept = folder.replace(kPreferencesRecoveryFile, copy).ok();
  // Covers both a copy that is too long and one that could not be written. It must run before
  // load_preferences saves, since that save replaces the damaged file.
  if (!kept) folder.quarantine(kPreferencesFile, kPreferencesRecoveryFile);
  return recover_preferences(text_view, language);
}

}  // namespace

common::Status save_preferences(DataFolder& folder, const Preferences& preferences) {
  const common::SecretBytes text = preferences_json(preferences);
  if (text.size() > kMaxDataFileBytes) {
    return common::make_error("storageUnavailable", "preferences too long");
  }
  return folder.replace(kPreferencesFile, text);
}

common::Result<Preferences> load_preferences(DataFolder& folder, Language language) {
  ReadOutcome read = folder.read(kPreferencesFile, false);
  Preferences result;
  switch (read.kind) {
    case ReadKind::kFailed:
      // Returns before anything is moved or written, so the stored file stays as it is.
      return common::make_error(read.code);
    case ReadKind::kMissing:
      result = default_preferences(language);
      break;
    case ReadKind::kUnreadable:
      folder.quarantine(kPreferencesFile, kPreferencesRecoveryFile);
      // No text is at hand, so the empty view yields the defaults with routing and the connect
      // intent off, unlike a missing file, which gets the plain defaults.
      result = recover_preferences({}, language);
      break;
    case ReadKind::kBytes: {
      const std::string_view bytes = common::as_text(read.bytes);
      if (auto intact = read_intact(bytes, language)) {
        const common::SecretBytes canonical = preferences_json(*intact);
        // The sizes are compared first because memcmp reads bytes.size() bytes from both buffers.
        // A match returns without a write, so an unchanged file is not rewritten at each start.
        if (canonical.size() == bytes.size() &&
            std::memcmp(canonical.data(), bytes.data(), bytes.size()) == 0) {
          return std::move(*intact);
        }
        result = std::move(*intact);
      } else {
        result = recover_damaged(folder, bytes, language);
      }
      break;
    }
  }
  // Reached by each outcome except a failed read and a canonical file. A failed write fails the
  // load even though the record is known.
  if (auto saved = save_preferences(folder, result); !saved) return std::move(saved).error();
  return result;
}

}  // namespace ovrim::host
