/*
 * Turns the text of an app list into normalised path entries and decides whether a process image
 * matches one of them. Reading a file leads into parsing, which sends each raw string through the
 * entry check and keeps the distinct results. Entries and image paths pass through the same
 * normalisation, so matching can compare plain bytes. Parsing stops at the first error, so a
 * partly filled list is not returned.
 */
#include "routing_core/apps/app_list.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "common/apps/unicode_lower.hpp"
#include "common/json.hpp"
#include "connection/config/digest.hpp"

namespace ovrim::routing_core {
namespace {

common::Error invalid(std::string_view why) {
  return common::make_error("invalidConfiguration", why);
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// A missing or null list is empty; anything but a list is refused.
common::Result<const common::json::Array*> optional_list(const common::json::Value& object,
                                                         std::string_view key) {
  // Static because its address is returned and must outlive the call. A non-empty result points
  // into the caller's JSON value instead, which has to stay alive while the list is used.
  static const common::json::Array kEmpty;
  const auto* value = object.find(key);
  if (value == nullptr || value->is_null()) return &kEmpty;
  if (!value->is_array()) return invalid("not a list");
  return &value->as_array();
}

}  // namespace

std::optional<std::string> normalise_app_path(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '/', '\\');
  return app_paths::to_simple_lower(slashed);
}

std::optional<std::string> app_entry(std::string_view raw) {
  if (raw.empty() || raw.size() > kMaxAppEntryBytes) return std::nullopt;
  for (const char c : raw) {
    // Plain char may be signed. Without the cast, UTF-8 bytes from 0x80 up could become negative
    // and be refused as control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return std::nullopt;
  }
  auto entry = normalise_app_path(raw);
  if (!entry) return std::nullopt;
  const std::string& e = *entry;
  // The size test comes first because it guards the three index reads. A bare drive such as "c:\"
  // has three bytes and is refused.
  if (e.size() < 4 || e[1] != ':' || e[2] != '\\' || e[0] < 'a' || e[0] > 'z') {
    return std::nullopt;
  }
  // Searching for a backslash and two dots refuses parent steps, and also names that merely start
  // with two dots, such as "..hidden".
  if (e.back() == '\\' || e.find("\\..") != std::string::npos ||
      e.find("\\.\\") != std::string::npos) {
    return std::nullopt;
  }
  return entry;
}

// The entry must already be in normal form, since it is compared as it stands; the image path is
// normalised here, and a malformed one matches nothing.
bool app_path_matches(std::string_view entry, std::string_view image_path) {
  const auto path = normalise_app_path(image_path);
  if (!path) return false;
  if (ends_with(entry, ".exe")) return *path == entry;
  // The byte after the prefix must be a backslash. "d:\games" has 8 bytes, so "d:\games\x.exe"
  // passes at index 8 and "d:\gamesbeta\x.exe" does not.
  return path->size() > entry.size() && path->compare(0, entry.size(), entry) == 0 &&
         (*path)[entry.size()] == '\\';
}

common::Result<AppList> parse_app_list(std::string_view bytes) {
  if (bytes.size() > kMaxAppListFileBytes) return invalid("file too large");
  const auto document = common::json::parse(bytes);
  if (!document || !document->is_object()) return invalid("not a JSON object");
  auto rules = optional_list(*document, "rules");
  if (!rules) return std::move(rules).error();
  AppList list;
  list.digest = connection::sha256_hex(bytes);
  for (const auto& rule : **rules) {
    if (!rule.is_object()) return invalid("rule not an object");
    auto paths = optional_list(rule, "process_path");
    if (!paths) return std::move(paths).error();
    for (const auto& raw : **paths) {
      if (!raw.is_string()) return invalid("entry not text");
      auto entry = app_entry(raw.as_string());
      if (!entry) return invalid("invalid entry");
      // Duplicates are looked for before the cap is tested, so a repeated path is still accepted
      // once 64 entries are held.
      if (std::find(list.entries.begin(), list.entries.end(), *entry) == list.entries.end()) {
        if (list.entries.size() == kMaxAppEntries) return invalid("too many entries");
        list.entries.push_back(std::move(*entry));
      }
    }
  }
  return list;
}

common::Result<AppList> read_app_list(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::make_error("storageUnavailable", "cannot open the list");
  std::string bytes;
  // One byte past the limit is enough to know the file is too large.
  bytes.resize(kMaxAppListFileBytes + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets the end and fail bits but not the bad bit, so a short read
  // is normal and gcount gives the real size.
  if (in.bad()) return common::make_error("storageUnavailable", "cannot read the list");
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kMaxAppListFileBytes) return invalid("file too large");
  return parse_app_list(bytes);
}

}  // namespace ovrim::routing_core
