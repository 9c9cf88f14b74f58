/*
 * Makes and recognises journal file names, lists the files that bear them, and checks that a path
 * runs through real directories only. The builder and the parser share the prefix, suffix and
 * digit count, so a change to one of these affects both. Age comes from the time in the name, not
 * from the file system, and the listing is sorted by it because pruning deletes from the front.
 */
#include "connection/journal/journal_files.hpp"

#include <algorithm>

#include "platform/nofollow_files.hpp"

namespace ovrim::connection::journal {

namespace {

constexpr std::string_view kPrefix = "vpnlog-";
constexpr std::string_view kSuffix = ".jsonl";
constexpr std::size_t kTimeDigits = 13;
constexpr std::size_t kUuidLength = 36;

// An unsigned decimal number, optionally after one "+".
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // Only one plus is removed: "+709294400000" gives 709294400000, while a second sign fails the
  // digit test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 19) return std::nullopt;  // 19 digits always fit 64 bits
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

std::optional<std::uint64_t> parse_journal_file_name(std::string_view name) {
  // Has to come first, since the fixed positions below rely on it: 7 + 13 + 1 + 36 + 6 = 63
  // characters.
  if (name.size() != kJournalFileNameLength) return std::nullopt;
  if (name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  if (name.substr(name.size() - kSuffix.size()) != kSuffix) return std::nullopt;
  const std::size_t time_at = kPrefix.size();
  const std::size_t dash_at = time_at + kTimeDigits;
  if (name[dash_at] != '-') return std::nullopt;
  if (!common::parse_uuid(name.substr(dash_at + 1, kUuidLength))) return std::nullopt;
  return parse_decimal(name.substr(time_at, kTimeDigits));
}

std::string journal_file_name(std::uint64_t timestamp_ms, const common::Uuid& id) {
  std::string digits = std::to_string(timestamp_ms);
  if (digits.size() < kTimeDigits) digits.insert(0, kTimeDigits - digits.size(), '0');
  std::string name(kPrefix);
  name += digits;
  name += '-';
  name += common::format_uuid(id);
  name += kSuffix;
  return name;
}

common::Result<std::vector<JournalFile>> list_journal_files(const std::filesystem::path& folder) {
  auto names = platform::list_folder_names(folder);
  if (!names.ok()) return std::move(names).error();
  std::vector<JournalFile> files;
  for (auto& name : *names) {
    const auto time = parse_journal_file_name(name);
    if (!time) continue;
    const auto attributes = platform::read_path_attributes(folder / name);
    // Fails the whole listing rather than dropping the file, so totals are never worked out from a
    // partial list.
    if (!attributes.ok()) return attributes.error();
    if (attributes->is_directory || attributes->is_link) continue;
    files.push_back(JournalFile{std::move(name), *time, attributes->size});
  }
  std::sort(files.begin(), files.end(), [](const JournalFile& a, const JournalFile& b) {
    if (a.timestampMs != b.timestampMs) return a.timestampMs < b.timestampMs;
    // Breaks ties between equal times, so the order does not depend on how the folder was read.
    return a.name < b.name;
  });
  return files;
}

common::Status check_plain_directories(const std::filesystem::path& start) {
  std::filesystem::path current = start;
  for (;;) {
    const auto attributes = platform::read_path_attributes(current);
    if (!attributes.ok()) return attributes.error();
    if (!attributes->is_directory || attributes->is_link) {
      return common::make_error("permissionDenied", "not a plain directory");
    }
    std::filesystem::path parent = current.parent_path();
    // A relative path ends at an empty parent, an absolute one at the root, which is its own
    // parent. Without both tests the loop would not end.
    if (parent.empty() || parent == current) return {};
    current = std::move(parent);
  }
}

}  // namespace ovrim::connection::journal
